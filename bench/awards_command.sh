#!/usr/bin/env bash
# Times the built `awards --locked` (and `stats`) over a generated
# 100 000-run history of one player, with hyperfine when it is installed.
# With a second build folder both programs run on the same history in the
# same run, and their outputs are compared.
#
#   bench/awards_command.sh [build-dir [other-build-dir]]
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/tavelark-cli")
other=${2:+$(realpath "$2/tavelark-cli")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/Library/Application Support/tavelark"
mkdir -p "$data"

cat > "$data/players.json" <<'JSON'
{
  "players": [
    {"id": 7, "name": "Ann", "created_ms": 1700000000000, "colour": 0},
    {"id": 8, "name": "Bob", "created_ms": 1700000000001, "colour": 1}
  ],
  "selected": 7,
  "next_id": 9,
  "adopted": true
}
JSON

python3 - "$data/history.jsonl" <<'PY'
import random, sys
rng = random.Random(7)
diffs = ["easy", "medium", "hard", "expert"]
genres = ["Rock", "Pop", "Jazz", "Metal", "Folk", "Funk", "Soul", "Blues", "Punk", "Disco"]
t = 1700000000000
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        t += 60000 + rng.randrange(600000) if rng.random() < 0.9 else rng.randrange(5 * 86400000)
        song = rng.randrange(400)
        me_first = rng.random() < 0.85
        detail = ('{"best_streak":%d,"perfect":%d,"great":%d,"good":%d,"miss":%d,"overstrums":%d,'
                  '"mean_offset_ms":%.2f,"hype_activations":%d,"phrases_completed":%d,'
                  '"sustains_held":%d,"sustains_dropped":%d,"failed":%s}'
                  % (rng.randrange(800), rng.randrange(600), rng.randrange(100), rng.randrange(50),
                     0 if rng.random() < 0.2 else rng.randrange(30), rng.randrange(40),
                     rng.uniform(-20, 20), rng.randrange(7), rng.randrange(9), rng.randrange(60),
                     rng.randrange(3), "true" if rng.random() < 0.05 else "false"))
        own, co = (7, "") if me_first else (
            8, ',"co_players":[{"player":7,"score":%d,"accuracy":0.9,"detail":%s}]'
               % (rng.randrange(200000), detail))
        f.write('{"title":"Song %d","artist":"Artist %d","difficulty":"%s","started_ms":%d,'
                '"played_s":%d.0,"track_s":%d.0,"completed":%s,"players":%d,"practice":%s,'
                '"autopilot":false,"score":%d,"accuracy":%.3f,"source":"%s","player":%d,'
                '"detail":%s%s,"genre":"%s","tap_mode":%s,"no_fail":%s,"speed_percent":%d}\n'
                % (song, song % 100, rng.choice(diffs), t, 30 + rng.randrange(400),
                   60 + rng.randrange(500), "true" if rng.random() < 0.8 else "false",
                   1 if me_first else 2, "true" if rng.random() < 0.1 else "false",
                   rng.randrange(200000), rng.random(), "file" if rng.random() < 0.3 else "library",
                   own, detail if me_first else "{}", co, rng.choice(genres),
                   "true" if rng.random() < 0.5 else "false",
                   "true" if rng.random() < 0.5 else "false", 100 if rng.random() < 0.8 else 75))
PY

if command -v hyperfine >/dev/null; then
    commands=()
    for program in $cli $other; do
        commands+=("HOME='$work' '$program' awards --locked" "HOME='$work' '$program' stats")
    done
    hyperfine --warmup 1 "${commands[@]}"
else
    for program in $cli $other; do
        echo "$program"
        time HOME="$work" "$program" awards --locked > /dev/null
        time HOME="$work" "$program" stats > /dev/null
    done
fi
if [ -n "$other" ]; then
    for command in "awards --locked" stats; do
        # shellcheck disable=SC2086
        cmp <(HOME="$work" "$cli" $command) <(HOME="$work" "$other" $command) &&
            echo "same output: $command"
    done
fi
