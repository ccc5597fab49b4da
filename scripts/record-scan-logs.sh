#!/usr/bin/env bash
# Records two JSON scan logs as build/kl-invoke writes them, for the page's comparison
# tests: ui/tests/fixtures/scan-log-before.json and scan-log-after.json.
#   scripts/record-scan-logs.sh [OUTDIR]   (default ui/tests/fixtures)
# The folder of scripts/make-music-folder.sh at a fixed path, plus two shorter edits of
# its first recording (27.9 s of 28.8, at 128 and 96 kbit/s). The first scan allows a 1 %
# duration difference, so the edits form a group of their own. Then the MP3 of the second recording
# is encoded again at 48 kbit/s and an Ogg copy of the third is added, and the second scan
# allows 5 %: the edits join the first recording's group, the second recording's copy
# scores differently and the third recording has a group only in the later log.
# Needs a built build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/ui/tests/fixtures}"
music=/tmp/kestralune-fixture/Music
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
bash "$root/scripts/make-music-folder.sh" "$music"

flac -s -d -f -o "$home/a.wav" "$music/Harbour Sessions/01 Harbour Lights.flac"
sox "$home/a.wav" "$home/a-edit.wav" trim 0 27.9
lame --quiet -b 128 "$home/a-edit.wav" "$music/Copies/Harbour Lights (edit).mp3"
lame --quiet -b 96 "$home/a-edit.wav" "$music/Copies/Harbour Lights (radio edit).mp3"

scan() {  # scan MAX_DURATION_DIFFERENCE_PCT
  local settings="{\"similarityThreshold\":20,\"minMatchingTokens\":10,\"maxDurationDifferencePct\":$1,\
\"minDurationSeconds\":10,\"maxThreads\":2,\"includedFormats\":[\"mp3\",\"flac\",\"wav\",\"ape\",\"m4a\",\"aac\",\"ogg\"],\
\"maxDurationSeconds\":1e9,\"tokenCap\":700,\"peaksPerFrame\":5,\"peakMinMagnitude\":0.0001,\"silenceThreshold\":0.001}"
  echo "{\"cmd\":\"start_scan\",\"args\":{\"directories\":[\"$music\"],\"settings\":$settings,\"quickScan\":false,\"deepScan\":true,\"aiScan\":false}}" |
    HOME="$home" XDG_DATA_HOME="$home/data" SDL_AUDIODRIVER=dummy \
    "$root/build/kl-invoke" | grep -q '"cmd":"start_scan","ok"'
  local log
  log="$(ls -t "$home/Desktop/Kestralune Scan Logs"/*.json | head -1)"
  mv "$log" "$2"
}

scan 1 "$out/scan-log-before.json"
flac -s -d -f -o "$home/b.wav" "$music/Harbour Sessions/02 Night Train.flac"
lame --quiet -b 48 "$home/b.wav" "$music/Copies/Night Train.mp3"
flac -s -d -f -o "$home/c.wav" "$music/Harbour Sessions/03 Quiet Field.flac"
oggenc -Q -q 3 -o "$music/Copies/Quiet Field.ogg" "$home/c.wav"
scan 5 "$out/scan-log-after.json"
echo "recorded $out/scan-log-before.json and $out/scan-log-after.json"
