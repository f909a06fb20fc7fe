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
#           of each, so that its snapshot is one every device reads. The
#           merge adds nothing and writes every store back; A's own snapshot
#           is then past the snapshot limit and the sync stops before it
#           publishes (status 1, said on the last line). Goal: under 2 GiB.
#
#   bench/sync/memory.sh [build-dir] [career|limits|both]
#   (defaults: build, both)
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
  local name=$1 mode=$2 share=$3 first=$4
  local a="$work/$name/a" b="$work/$name/b" hub="$work/$name/hub"
  mkdir -p "$a/sync" "$b/sync" "$hub"
  python3 bench/sync/fill_career.py "$a" "$mode"
  python3 bench/sync/fill_career.py "$b" "$mode" "$share" "$first"
  printf '{"device": "alpha", "hub": "%s"}' "$hub" > "$a/sync/device.json"
  printf '{"device": "bravo", "hub": "%s"}' "$hub" > "$b/sync/device.json"
  echo "== $name: A $(du -sh --apparent-size "$a" | cut -f1), B $(du -sh --apparent-size "$b" | cut -f1)"
  "$cli" sync --data "$b" --no-models > /dev/null
  local status=0
  /usr/bin/time -f "%M %e" -o "$work/rusage" "$cli" sync --data "$a" --no-models \
    > "$work/out" 2> "$work/err" || status=$?
  read -r kib seconds < "$work/rusage"
  tail -n 3 "$work/out"
  tail -n 1 "$work/err"
  awk -v k="$kib" -v s="$seconds" -v st="$status" \
    'BEGIN { printf "peak %.1f MB (%.2f GiB), %s s, status %s\n", k * 1024 / 1e6, k / 1048576, s, st }'
}

case $which_case in
  career | limits | both) ;;
  *) echo "memory: career, limits or both" >&2; exit 1 ;;
esac
if [ "$which_case" != limits ]; then measure career career 1 10000; fi
if [ "$which_case" != career ]; then measure limits limits 0.25 0; fi
