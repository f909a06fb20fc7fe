#!/usr/bin/env bash
# Times transcribe_samples on 4 minutes of piano rendered by fluidsynth
# against the Basic Pitch network called straight through ONNX Runtime over
# the same windows, and prints the medians of their CPU times (user + system)
# over alternating runs and their ratio.
#
#   bench/poly/compare.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-11}
tool="$build/bench/poly_bench"
# The network beside the project (or beside one of its ancestors: a
# worktree lies deeper than the project it belongs to).
model=${BASIC_PITCH_MODEL:-}
if [ -z "$model" ]; then
    dir=$(pwd)
    while [ "$dir" != / ]; do
        dir=$(dirname "$dir")
        if [ -f "$dir/shared/models/basic-pitch/model.onnx" ]; then
            model="$dir/shared/models/basic-pitch/model.onnx"
            break
        fi
    done
fi
[ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }
[ -f "$model" ] || { echo "compare: no Basic Pitch model at ../shared/models/basic-pitch (set BASIC_PITCH_MODEL)" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "compare: fluidsynth is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/poly/make_piano.py "$work/piano.mid" --seconds 240
fluidsynth -ni -R 0 -C 0 -g 0.6 -r 44100 -F "$work/piano.wav" \
    /usr/share/sounds/sf2/FluidR3_GM.sf2 "$work/piano.mid" >/dev/null

echo "== results"
"$tool" ours "$model" "$work/piano.wav"
"$tool" direct "$model" "$work/piano.wav"

echo "== CPU time, $runs alternating runs each"
/usr/bin/python3 bench/cpu_time.py "$runs" \
    ours "$tool ours $model $work/piano.wav" \
    direct "$tool direct $model $work/piano.wav"
