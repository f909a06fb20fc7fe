#!/usr/bin/env bash
# Measures a generated 4-minute stereo song with `tavelark-cli loudness` and
# with FFmpeg's EBU R128 filter (true peak on), side by side, and prints both
# readings and the timing ratio. Both decode the same file.
#
#   bench/loudness/compare.sh [build-dir] [format]     format: flac (default), mp3, wav
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
format=${2:-flac}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "compare: build $cli first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
song="$work/song.$format"
# Music-like material: pink noise under a slow tremolo plus a bass line,
# 240 s at 44.1 kHz.
ffmpeg -v error -f lavfi -i "anoisesrc=color=pink:amplitude=0.3:duration=240:sample_rate=44100:seed=7" \
       -f lavfi -i "sine=frequency=55:duration=240:sample_rate=44100" \
       -filter_complex "[0]tremolo=f=0.5:d=0.6[a];[a][1]amix=inputs=2:weights=1 0.5,aformat=channel_layouts=stereo" \
       -ar 44100 "$song"

echo "== readings"
"$cli" loudness "$song"
ffmpeg -hide_banner -nostats -i "$song" -af ebur128=peak=true -f null - 2>&1 \
    | sed -n '/Summary:/,$p'

echo "== timing"
if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
        -n tavelark "$cli loudness $song" \
        -n ffmpeg "ffmpeg -nostats -v error -i $song -af ebur128=peak=true -f null -"
    python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"tavelark / ffmpeg = {r['tavelark'] / r['ffmpeg']:.2f}")
PY
else
    time "$cli" loudness "$song" >/dev/null 2>&1
    time ffmpeg -nostats -v error -i "$song" -af ebur128=peak=true -f null -
fi
