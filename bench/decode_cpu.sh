#!/usr/bin/env bash
# CPU time of `decode` of four 4-minute songs (AAC in M4A, MP3, FLAC and
# Opus made from one synthesized band song) by two builds of the tool, side
# by side: user and system time with children included, so that the song's
# helper process counts, as the median of alternating runs (bench/cpu_time.py).
# Wall time is not compared: the helper decodes while the program receives,
# and a shared machine's load moves it. Both builds must write the same WAV
# for every song, or the comparison stops.
#
#   bench/decode_cpu.sh OURS_CLI PEER_CLI [runs]     (default: 21 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
ours=$1
peer=$2
runs=${3:-21}
for tool in fluidsynth ffmpeg; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
font=/usr/share/sounds/sf2/FluidR3_GM.sf2
[ -f "$font" ] || { echo "bench: the sound font $font is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/make_band.py "$work/band.mid" --seconds 240
fluidsynth -ni -R 0 -C 0 -g 0.5 -r 44100 -F "$work/band.wav" "$font" "$work/band.mid" >/dev/null
for spec in "song.m4a:-c:a aac -b:a 192k" "song.mp3:-c:a libmp3lame -b:a 192k" "song.flac:-c:a flac" \
            "song.opus:-c:a libopus -b:a 128k"; do
  name=${spec%%:*}
  read -r -a codec <<< "${spec#*:}"
  ffmpeg -nostdin -v error -y -i "$work/band.wav" -t 240 -af volume=2 "${codec[@]}" "$work/$name"
done

for name in song.m4a song.mp3 song.flac song.opus; do
  "$ours" decode "$work/$name" --out "$work/ours.wav" >/dev/null
  "$peer" decode "$work/$name" --out "$work/peer.wav" >/dev/null
  cmp -s "$work/ours.wav" "$work/peer.wav" || { echo "bench: $name decodes differently" >&2; exit 1; }
  echo "== $name ($(stat -c %s "$work/$name") bytes)"
  /usr/bin/python3 bench/cpu_time.py "$runs" \
    ours "$ours decode $work/$name --out $work/ours.wav" \
    peer "$peer decode $work/$name --out $work/peer.wav"
done
