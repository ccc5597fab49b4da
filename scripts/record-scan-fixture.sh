#!/usr/bin/env bash
# Records what the page receives during one real deep scan: every event and the
# start_scan answer, one JSON line each, as build/kl-invoke prints them.
#   scripts/record-scan-fixture.sh [OUT.jsonl]   (default ui/tests/fixtures/deep-scan.jsonl)
# The music folder comes from scripts/make-music-folder.sh at a fixed path, so the paths
# in the fixture stay the same from one recording to the next. Needs a built build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/ui/tests/fixtures/deep-scan.jsonl}"
music=/tmp/kestralune-fixture/Music
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
bash "$root/scripts/make-music-folder.sh" "$music"

settings='{"similarityThreshold":20,"minMatchingTokens":10,"maxDurationDifferencePct":5,"minDurationSeconds":10,
"maxThreads":2,"includedFormats":["mp3","flac","wav","ape","m4a","aac","ogg"],"maxDurationSeconds":1e9,
"tokenCap":700,"peaksPerFrame":5,"peakMinMagnitude":0.0001,"silenceThreshold":0.001}'
request="{\"cmd\":\"start_scan\",\"args\":{\"directories\":[\"$music\"],\"settings\":$(echo "$settings" | tr -d '\n'),\"quickScan\":false,\"deepScan\":true,\"aiScan\":false}}"

{
  echo "# One real deep scan as the page receives it: recorded by scripts/record-scan-fixture.sh, which"
  echo "# runs build/kl-invoke with one start_scan on the folder of scripts/make-music-folder.sh."
  echo "$request" |
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_DESKTOP_DIR="$home/Desktop" SDL_AUDIODRIVER=dummy \
  "$root/build/kl-invoke" | grep '^{'
} >"$out"
echo "recorded $(wc -l <"$out") lines into $out"
