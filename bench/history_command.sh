#!/usr/bin/env bash
# Times the built `history` command over a generated 100 000-run history
# (CSV and JSON to a file), with hyperfine when it is installed. With a
# second build folder (say, a build of the previous commit) both programs
# run on the same history in the same run, and their exports are compared.
#
#   bench/history_command.sh [build-dir [other-build-dir]]
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/tavelark-cli")
other=${2:+$(realpath "$2/tavelark-cli")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/history.jsonl" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        duet = i % 7 == 0
        co = ',"co_players":[{"player":99,"score":5,"accuracy":0.5,"detail":{}}]' if duet else ""
        f.write(
            '{"title":"Song %d","artist":"Band, %d","difficulty":"%s","started_ms":%d,'
            '"played_s":%d.%d,"track_s":%d.5,"completed":%s,"players":%d,"practice":%s,'
            '"autopilot":%s,"score":%d,"accuracy":0.%d,"source":"library","player":%d,'
            '"detail":{"best_streak":%d,"perfect":%d,"great":12,"good":3,"miss":%d,'
            '"overstrums":2,"mean_offset_ms":-3.%d}%s,"chart_hash":"%016x","genre":"rock"}\n'
            % (i % 500, i % 40, "expert" if i % 3 == 0 else "hard", 1700000000000 + i * 240000,
               60 + i % 180, i % 10, 200 + i % 60, "true" if i % 5 else "false",
               2 if duet else 1, "true" if i % 11 == 0 else "false",
               "true" if i % 97 == 0 else "false", 100000 + i * 13, 9000 + i % 999,
               1740800000000184 + i % 3, i % 300, 300 + i % 200, i % 9, i % 100, co,
               (i * 2654435761) % (1 << 64)))
PY

run() { HOME="$work" "$1" history --file "$work/history.jsonl" "${@:2}"; }
if command -v hyperfine >/dev/null; then
    commands=()
    for program in $cli $other; do
        commands+=("HOME=$work $program history --file $work/history.jsonl --out $work/out.csv"
                   "HOME=$work $program history --file $work/history.jsonl --format json --out $work/out.json")
    done
    hyperfine --warmup 2 "${commands[@]}"
else
    for program in $cli $other; do
        echo "$program"
        time run "$program" --out "$work/out.csv"
        time run "$program" --format json --out "$work/out.json"
    done
fi
if [ -n "$other" ]; then
    run "$cli" --out "$work/a.csv" 2>/dev/null && run "$other" --out "$work/b.csv" 2>/dev/null
    run "$cli" --format json --out "$work/a.json" 2>/dev/null
    run "$other" --format json --out "$work/b.json" 2>/dev/null
    cmp "$work/a.csv" "$work/b.csv" && cmp "$work/a.json" "$work/b.json" && echo "same exports"
fi
