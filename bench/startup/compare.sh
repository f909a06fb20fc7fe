#!/usr/bin/env bash
# What a command pays before it does anything: the CPU time (user + system,
# median of alternating runs, bench/cpu_time.py) and the number of shared
# libraries loaded, for `validate` on a small chart and `players` on an
# empty home, with a reference build of the program beside this one.
#
#   bench/startup/compare.sh REFERENCE_PROGRAM [build-dir] [runs]
#                                    (defaults: build, 21 runs)
set -euo pipefail
cd "$(dirname "$0")/../.."
reference=${1:?usage: bench/startup/compare.sh REFERENCE_PROGRAM [build-dir] [runs]}
build=${2:-build}
runs=${3:-21}
ours="$build/tavelark-cli"
[ -x "$ours" ] || { echo "bench: build $ours first" >&2; exit 1; }
[ -x "$reference" ] || { echo "bench: $reference is not a program" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
"$ours" demo --out-dir "$work/songs" >/dev/null 2>&1
chart="$work/songs/circuit-breaker.chart.json"

# Every library the dynamic loader initialises, whether linked or loaded
# later by name.
libraries() {
  LD_DEBUG=libs HOME="$work/home" "$@" 2>&1 >/dev/null | grep -c 'calling init:'
}

for command in "validate $chart" "players"; do
  name=${command%% *}
  echo "== $name"
  # shellcheck disable=SC2086
  echo "libraries loaded: reference $(libraries "$reference" $command), ours $(libraries "$ours" $command)"
  HOME="$work/home" python3 bench/cpu_time.py "$runs" \
    ours "$ours $command" reference "$reference $command"
done
