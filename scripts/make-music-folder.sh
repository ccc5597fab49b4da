#!/usr/bin/env bash
# Makes a small music folder with copies of the same recordings in other encodings, for
# the page fixtures and the end-to-end tests:
#   scripts/make-music-folder.sh OUTDIR
# Three melodies of 28.8 s (sox's plucked notes): the first as a tagged FLAC album track,
# a tagged 320 kbit/s MP3, a byte-identical copy of that MP3, an untagged 128 kbit/s MP3
# and a 192 kbit/s MP3 in a "Greatest Hits" folder; the second as a FLAC album track and
# an MP3 whose title holds markup; the third only once. Plus a text file named .mp3.
set -euo pipefail
out="$1"
rm -rf "$out"
mkdir -p "$out/Harbour Sessions" "$out/Copies" "$out/Greatest Hits"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

melody() {  # melody OUT.wav NOTE_SECONDS NOTES...
  local wav="$1" secs="$2"
  shift 2
  local args=() first=1
  for _ in 1 2 3 4 5 6 7 8; do
    for n in "$@"; do
      [ $first -eq 1 ] || args+=(":")
      first=0
      args+=(synth "$secs" pluck "$n")
    done
  done
  sox -R -D -n -r 44100 -c 2 -b 16 -e signed-integer -t wavpcm "$wav" "${args[@]}"
}

melody "$tmp/a.wav" 0.3 C3 E3 G3 C4 A3 F3 D4 G3 E4 C4 B3 D3
melody "$tmp/b.wav" 0.45 A2 D3 F3 A3 G3 E3 C3 B2
melody "$tmp/c.wav" 0.6 E4 B3 G4 D4 F#3 A4
sox "$tmp/c.wav" -n trim 0 2 spectrogram -x 100 -y 129 -r -o "$tmp/cover.png"

flac -s -f -T "TITLE=Harbour Lights" -T "ARTIST=The Lanterns" \
  -T "ALBUM=Harbour Sessions" -T "DATE=2019" -T "TRACKNUMBER=1" -T "GENRE=Folk" --picture="$tmp/cover.png" \
  -o "$out/Harbour Sessions/01 Harbour Lights.flac" "$tmp/a.wav"
flac -s -f -T "TITLE=Night Train" -T "ARTIST=The Lanterns" -T "ALBUM=Harbour Sessions" -T "DATE=2019" \
  -T "TRACKNUMBER=2" -T "GENRE=Folk" -o "$out/Harbour Sessions/02 Night Train.flac" "$tmp/b.wav"
flac -s -f -T "TITLE=Quiet Field" -T "ARTIST=The Lanterns" -T "ALBUM=Harbour Sessions" -T "DATE=2019" \
  -T "TRACKNUMBER=3" -T "GENRE=Folk" -o "$out/Harbour Sessions/03 Quiet Field.flac" "$tmp/c.wav"

lame --quiet -b 320 --tt "Harbour Lights" --ta "The Lanterns" --tl "Harbour Sessions" --ty 2019 --tn 1 \
  "$tmp/a.wav" "$out/Copies/Harbour Lights (320).mp3"
cp "$out/Copies/Harbour Lights (320).mp3" "$out/Copies/Harbour Lights (320) copy.mp3"
lame --quiet -b 128 "$tmp/a.wav" "$out/Copies/harbour_lights_128.mp3"
lame --quiet -b 192 --tt "Harbour Lights" --ta "The Lanterns" --tl "Greatest Hits" \
  "$tmp/a.wav" "$out/Greatest Hits/Harbour Lights.mp3"
lame --quiet -b 192 --tt "Night <b>Train</b> <img src=x onerror=alert(1)>" --ta "The Lanterns" \
  "$tmp/b.wav" "$out/Copies/Night Train.mp3"
echo "not audio" >"$out/Copies/broken.mp3"
