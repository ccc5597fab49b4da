#!/usr/bin/env bash
# Captures the kl-invoke answers of a fixed set of commands over a generated music folder,
# with the fields that depend on time or timing masked, so that two builds can be compared
# byte for byte:
#
#   bash scripts/capture-answers.sh BUILD_DIR FIXTURES_DIR OUT_DIR
#
# FIXTURES_DIR is made on the first run and reused afterwards (paths and modification
# times are part of the answers, so both builds must read the very same files). OUT_DIR
# receives one file per capture; compare two of them with `diff -r`.
#
# What is captured:
#   scan-quick-deep.jsonl   quick + deep scan: answer, scan-progress and ledger events
#   scan-rescan.jsonl       deep scan again, served from the fingerprint cache
#   scan-quick-only.jsonl   quick scan alone
#   waveform.jsonl          get_waveform_analysis of FLAC, MP3, APE, WAV and two failures
#   pcm.jsonl               get_pcm_detail windows of the same files
#   report.txt, log.json    the scan report and the last scan log on the Desktop
# Masked: executionVelocity, a ledger tick's ms, the fingerprint stage's filesProcessed
# counter (its order follows worker completion), telemetry ticks (dropped), the report's
# time and duration, the log's timestamp. Event lines are sorted.
set -euo pipefail

build=$(realpath "$1")
fixtures=$2
out=$3
invoke="$build/kl-invoke"
[ -x "$invoke" ] || { echo "no kl-invoke in $build" >&2; exit 2; }
mkdir -p "$out"

make_fixtures() {
    local d=$1 w
    w=$(mktemp -d)
    mkdir -p "$d/music/sub"
    # A melody of plucked notes, 28.8 s, and an unrelated one.
    local song=(C3 E3 G3 C4 A3 F3 D4 G3 E4 C4 B3 D3) other=(A2 D3 F3 A3 G3 E3 C3 B2)
    local args=() first=1 r n
    for r in 1 2 3 4 5 6 7 8; do for n in "${song[@]}"; do
        [ $first = 1 ] || args+=(:); first=0; args+=(synth 0.3 pluck "$n"); done; done
    sox -R -D -n -r 44100 -c 2 -b 16 -e signed-integer -t wavpcm "$w/song.wav" "${args[@]}"
    args=(); first=1
    for r in 1 2 3 4 5 6 7 8; do for n in "${other[@]}"; do
        [ $first = 1 ] || args+=(:); first=0; args+=(synth 0.45 pluck "$n"); done; done
    sox -R -D -n -r 44100 -c 2 -b 16 -e signed-integer -t wavpcm "$w/other.wav" "${args[@]}"

    flac --silent -f -o "$d/music/song.flac" "$w/song.wav"
    metaflac --set-tag=TITLE="Song Title" --set-tag=ARTIST="Some Artist" --set-tag=ALBUM="An Album" \
        --set-tag=DATE=2001 --set-tag=TRACKNUMBER=3 --set-tag=GENRE=Folk --set-tag=ALBUMARTIST="The Band" \
        "$d/music/song.flac"
    lame --quiet -b 128 --tt "Song Title" --ta "Some Artist" --tl "An Album" --ty 2001 --tn 3 --tg Folk \
        "$w/song.wav" "$d/music/song.mp3"
    lame --quiet -b 320 "$w/song.wav" "$d/music/sub/song-320.mp3"
    jmac c2 "$w/song.wav" "$d/music/song.ape" >/dev/null 2>&1
    cp "$w/song.wav" "$d/music/song.wav"
    cp "$d/music/song.mp3" "$d/music/sub/copy of song.mp3"   # byte-identical: an exact group
    flac --silent -f -o "$d/music/other.flac" "$w/other.wav"
    printf 'this is not audio\n' > "$d/music/broken.mp3"
    printf 'neither is this\n' > "$d/music/sub/broken.flac"
    rm -rf "$w"
}

[ -d "$fixtures/music" ] || make_fixtures "$fixtures"
music=$(realpath "$fixtures/music")

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/Desktop" "$home/data" "$home/config" "$home/cache"
run() {
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
        SDL_AUDIODRIVER=dummy "$invoke"
}

# One kl-invoke run: answers in their order, then the event lines masked and sorted.
capture() {
    local name=$1 input=$2
    printf '%s\n' "$input" | run >"$out/$name.raw"
    { grep -v -e '^{"event"' -e '^WARNING' "$out/$name.raw" || true; } |
        sed -E 's/"executionVelocity":[-0-9.eE+]+/"executionVelocity":"*"/' >"$out/$name"
    { grep '^{"event"' "$out/$name.raw" || true; } | { grep -v 'kestralune-telemetry-tick' || true; } |
        sed -E -e 's/("event":"kestralune-ledger-tick".*"ms":)[0-9]+/\1"*"/' \
            -e 's/("phase":"Fingerprinting","totalFiles":[0-9]+,"filesProcessed":)[0-9]+(,"currentFile":"\/)/\1"*"\2/' |
        LC_ALL=C sort >>"$out/$name"
    rm -f "$out/$name.raw"
}

settings='{"similarityThreshold":20,"minMatchingTokens":10,"maxDurationDifferencePct":5,"minDurationSeconds":10,"maxThreads":1,"includedFormats":["mp3","flac","wav","ape"],"maxDurationSeconds":3600,"tokenCap":700,"peaksPerFrame":5,"peakMinMagnitude":0.0001,"silenceThreshold":0.001}'
scan() { printf '{"cmd":"start_scan","args":{"directories":["%s"],"settings":%s,"quickScan":%s,"deepScan":%s,"aiScan":false}}' "$music" "$settings" "$1" "$2"; }

capture scan-quick-deep.jsonl "$(scan true true)"
capture scan-rescan.jsonl "$(scan false true)"
capture scan-quick-only.jsonl "$(scan true false)"

wf=""
pcm=""
for f in song.flac song.mp3 song.ape song.wav sub/song-320.mp3 broken.mp3 missing.flac; do
    wf+="{\"cmd\":\"get_waveform_analysis\",\"args\":{\"filePath\":\"$music/$f\"}}"$'\n'
    for w in "0,0.05,2000" "12.3456,0.5,100000" "27,10,4096" "-3,0.001,64"; do
        IFS=, read -r c win m <<<"$w"
        pcm+="{\"cmd\":\"get_pcm_detail\",\"args\":{\"filePath\":\"$music/$f\",\"centerSeconds\":$c,\"windowSeconds\":$win,\"maxSamples\":$m}}"$'\n'
    done
done
capture waveform.jsonl "$wf"
capture pcm.jsonl "$pcm"

sed -E -e 's/^Generated: .*/Generated: */' -e 's/^Duration: .*/Duration: */' \
    "$home/Desktop/Kestralune_Scan_Report.txt" >"$out/report.txt"
log=$(ls "$home/Desktop/Kestralune Scan Logs/" | LC_ALL=C sort | head -1)
sed -E 's/"scan_timestamp": "[^"]*"/"scan_timestamp": "*"/' "$home/Desktop/Kestralune Scan Logs/$log" >"$out/log.json"
echo "captured into $out"
