#!/usr/bin/env bash
# `tavelark-cli analyze` (decode and the full spectral analysis, no beat
# tracker models) against `aubio tempo` on the same generated 4-minute
# 44.1 kHz stereo song, side by side on one core, with the ratio of the mean
# times (ours / aubio's), our speed as a multiple of real time and both peak
# memories. Then the peak memory of a 20-minute song at 44.1 and 96 kHz,
# which must stay under 1 GB.
#
#   bench/analyze/compare.sh [build-dir]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "bench: build $cli first" >&2; exit 1; }
for tool in hyperfine aubio taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
song="$work/song.wav"
/usr/bin/python3 bench/analyze/make_song.py "$song" --seconds 240 --rate 44100
# Both read the file from the page cache, one core each.
core=${TAVELARK_BENCH_CORE:-0}
ours="taskset -c $core $cli analyze $song"
theirs="taskset -c $core aubio tempo $song"

hyperfine -N --warmup 1 --runs 8 --export-json "$work/times.json" "$ours" "$theirs" >/dev/null

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
ours_kb=$(peak_kb $ours)
theirs_kb=$(peak_kb $theirs)

python3 - "$work/times.json" "$ours_kb" "$theirs_kb" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, theirs = r[0], r[1]
print(f"{'4-min song':<22} {'mean_s':>8} {'stddev':>8} {'x_real':>8} {'peak_MB':>8}")
for name, res, kb in (("tavelark-cli analyze", ours, sys.argv[2]), ("aubio tempo", theirs, sys.argv[3])):
    print(f"{name:<22} {res['mean']:8.3f} {res['stddev']:8.3f} {240 / res['mean']:8.1f} {int(kb) / 1024:8.1f}")
print(f"ratio (ours / aubio): {ours['mean'] / theirs['mean']:.2f}  (at most 5)")
PY

echo "20-minute songs (the analysis stops at the 20-minute cap):"
for rate in 44100 96000; do
  long="$work/long-$rate.wav"
  /usr/bin/python3 bench/analyze/make_song.py "$long" --seconds 1200 --rate "$rate"
  kb=$(peak_kb taskset -c "$core" "$cli" analyze "$long")
  verdict=$([ "$kb" -lt 1048576 ] && echo "under 1 GB" || echo "OVER 1 GB")
  printf '  %6d Hz: peak %7.1f MB  %s\n' "$rate" "$(echo "$kb / 1024" | bc -l)" "$verdict"
  rm -f "$long"
done
