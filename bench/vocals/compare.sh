#!/usr/bin/env bash
# Times the pitch track of a generated 4-minute vocal stem (decoding, the
# 16 kHz resampling, the detector over every frame and the note extraction)
# against `aubio pitch -m yin` on the same file, and prints the ratio.
#
#   bench/vocals/compare.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
tool="$build/bench/vocals_pitch_bench"
[ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }
command -v aubio >/dev/null || { echo "compare: aubio-tools is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stem="$work/vocals.wav"
/usr/bin/python3 bench/vocals/make_stem.py "$stem" --seconds 240

echo "== results"
"$tool" "$stem"
echo "aubio: $(aubio pitch -m yin "$stem" | wc -l) frames"

echo "== timing"
if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
        -n tavelark "$tool $stem" \
        -n aubio "aubio pitch -m yin $stem"
    python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"tavelark / aubio = {r['tavelark'] / r['aubio']:.2f}")
PY
else
    time "$tool" "$stem"
    time aubio pitch -m yin "$stem" >/dev/null
fi
