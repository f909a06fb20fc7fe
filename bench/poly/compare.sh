#!/usr/bin/env bash
# Times transcribe_samples on 4 minutes of piano rendered by fluidsynth
# against the Basic Pitch network called straight through ONNX Runtime over
# the same windows, twice: on a pool set up as the program sets up its own
# (4 intra-op threads, 1 inter-op, no spinning: the threads our command
# uses), and on one thread (1 intra-op, 1 inter-op), the network as a user
# would run it on one core. Prints the medians of the wall and CPU times
# (user + system, every thread) over alternating runs, and our ratio to
# each.
#
#   bench/poly/compare.sh [build-dir] [runs] [seconds of piano]
#   (defaults: build, 11, 240)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-11}
seconds=${3:-240}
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
/usr/bin/python3 bench/poly/make_piano.py "$work/piano.mid" --seconds "$seconds"
fluidsynth -ni -R 0 -C 0 -g 0.6 -r 44100 -F "$work/piano.wav" \
    /usr/share/sounds/sf2/FluidR3_GM.sf2 "$work/piano.mid" >/dev/null

echo "== results"
for mode in ours direct single; do
    "$tool" "$mode" "$model" "$work/piano.wav"
done

echo "== $runs alternating runs each (our command: 4 intra-op threads, 1 inter-op)"
/usr/bin/python3 bench/index/timing.py "$runs" \
    ours "" "$tool ours $model $work/piano.wav" \
    "direct, 4 threads" "" "$tool direct $model $work/piano.wav" \
    "direct, 1 thread" "" "$tool single $model $work/piano.wav"
