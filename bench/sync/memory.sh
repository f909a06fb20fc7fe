#!/usr/bin/env bash
# The peak memory of device A's sync through a local hub, after device B
# published, for two careers (bench/sync/fill_career.py):
#
#   career  both devices at a real career's size: 10,000 runs each (B's
#           runs others than A's, so the merge adds them all), 2,000 scores,
#           ratings for 2,000 songs. Goal: under 200 MB.
#   limits  A's stores each as large as the sync reads them (history
#           256 MiB, scores 64 MiB, ratings and import index 32 MiB, roster,
#           achievements and settings 16 MiB), B holding the first quarter
#           of each, so that its snapshot is one every device reads. A's
#           stores together hold more values than one snapshot carries, so
#           the sync reads them once and stops before the hub is touched
#           (status 1, said on the last line). Goal: under 2 GiB.
#   dense   A's stores each just below its limit in the form that takes the
#           most memory once parsed (fill_career.py dense: small numbers,
#           one-number history lines), B a real career. Goal: under 2 GiB.
#   record  A a real career with a merge record left behind at its limit,
#           dense (pairs of zeros), B a real career. Goal: under 2 GiB.
#   history A a real career but for its history, at its limit of distinct
#           one-number lines; B a real career. Goal: under 2 GiB.
#   The last three run under a 4 GiB address-space cap, so that a regression
#   fails ("out of memory") instead of taking the machine.
#
#   bench/sync/memory.sh [build-dir] [career|limits|dense|record|history|both|all]
#   (defaults: build, both: career and limits)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
which_case=${2:-both}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "memory: build $cli first" >&2; exit 1; }
for tool in rsync /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "memory: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local name=$1 mode=$2 share=$3 first=$4 b_mode=${5:-$2} cap=${6:-unlimited} fill_a=${7:-}
  local a="$work/$name/a" b="$work/$name/b" hub="$work/$name/hub"
  mkdir -p "$a/sync" "$b/sync" "$hub"
  if [ -n "$fill_a" ]; then "$fill_a"; else python3 bench/sync/fill_career.py "$a" "$mode"; fi
  python3 bench/sync/fill_career.py "$b" "$b_mode" "$share" "$first"
  printf '{"device": "alpha", "hub": "%s"}' "$hub" > "$a/sync/device.json"
  printf '{"device": "bravo", "hub": "%s"}' "$hub" > "$b/sync/device.json"
  echo "== $name: A $(du -sh --apparent-size "$a" | cut -f1), B $(du -sh --apparent-size "$b" | cut -f1)"
  "$cli" sync --data "$b" --no-models > /dev/null
  local status=0
  (ulimit -v "$cap"; exec /usr/bin/time -f "%M %e" -o "$work/rusage" "$cli" sync --data "$a" \
    --no-models) > "$work/out" 2> "$work/err" || status=$?
  read -r kib seconds < <(tail -n 1 "$work/rusage")
  tail -n 3 "$work/out"
  tail -n 1 "$work/err"
  awk -v k="$kib" -v s="$seconds" -v st="$status" \
    'BEGIN { printf "peak %.1f MB (%.2f GiB), %s s, status %s\n", k * 1024 / 1e6, k / 1048576, s, st }'
}

case $which_case in
  career | limits | dense | record | history | both | all) ;;
  *) echo "memory: career, limits, dense, record, history, both or all" >&2; exit 1 ;;
esac
runs() { [ "$which_case" = "$1" ] || [ "$which_case" = all ] ||
  { [ "$which_case" = both ] && { [ "$1" = career ] || [ "$1" = limits ]; }; }; }
if runs career; then measure career career 1 10000; fi
if runs limits; then measure limits limits 0.25 0; fi
if runs dense; then measure dense dense 1 10000 career $((4 * 1024 * 1024)); fi
if runs record; then
  mkdir -p "$work/record/a"
  python3 bench/sync/fill_career.py "$work/record/a" record
  measure record career 1 10000 career $((4 * 1024 * 1024))
fi
if runs history; then
  # Filled after the career, over its history.
  measure_history() {
    python3 bench/sync/fill_career.py "$work/history/a" career
    python3 bench/sync/fill_career.py "$work/history/a" history
  }
  mkdir -p "$work/history/a"
  measure history career 1 10000 career $((4 * 1024 * 1024)) measure_history
fi
