#!/usr/bin/env bash
# Times decode_file against `ffmpeg -i FILE -f null -` on the same 4-minute
# AAC (M4A), MP3 and FLAC songs, side by side with hyperfine, and prints the
# ratio of the mean times (ours / ffmpeg's). Both sides run as a process.
#
#   bench/decode.sh [build-dir]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
decoder="$build/bench/decode_file_bench"
[ -x "$decoder" ] || { echo "bench: build $decoder first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench: hyperfine is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Four minutes of music-like stereo: two detuned tones and pink noise.
source="sine=f=220:r=44100:d=240,aformat=channel_layouts=mono[a];sine=f=331:r=44100:d=240[b];anoisesrc=c=pink:r=44100:d=240:a=0.2[c];[a][b][c]amix=inputs=3,pan=stereo|c0=c0|c1=0.9*c0"
for spec in "aac.m4a:-c:a aac -b:a 192k" "lame.mp3:-c:a libmp3lame -b:a 192k" "lossless.flac:-c:a flac"; do
  name=${spec%%:*}
  read -r -a codec <<< "${spec#*:}"
  ffmpeg -nostdin -v error -y -filter_complex "$source" "${codec[@]}" "$work/$name"
done

printf '%-14s %10s %10s %7s\n' file ours_s ffmpeg_s ratio
for name in aac.m4a lame.mp3 lossless.flac; do
  f="$work/$name"
  hyperfine -N --warmup 2 --runs 15 --export-json "$work/$name.json" \
    "$decoder $f" "ffmpeg -nostdin -v error -i $f -f null -" >/dev/null
  python3 - "$work/$name.json" "$name" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, theirs = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]:<14} {ours:10.3f} {theirs:10.3f} {ours / theirs:7.2f}")
PY
done
