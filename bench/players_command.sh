#!/usr/bin/env bash
# Times the built `players` listing over a roster of many players sharing one
# history (by default 5 000 players and 10 000 runs; PLAYERS and RUNS change them),
# with hyperfine when it is installed. With a second build folder (say, a
# build of the previous commit) both programs run on the same data folder in
# the same run, and their outputs are compared.
#
#   bench/players_command.sh [build-dir [other-build-dir]]
#   PLAYERS=20000 RUNS=40000 bench/players_command.sh build
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/tavelark-cli")
other=${2:+$(realpath "$2/tavelark-cli")}
players=${PLAYERS:-5000}
runs=${RUNS:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/Library/Application Support/tavelark"
mkdir -p "$data"

python3 - "$data" "$players" "$runs" <<'PY'
import random, sys
data, players, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
with open(data + "/players.json", "w") as f:
    rows = ",\n".join('    {"id": %d, "name": "Player %d", "created_ms": %d, "colour": %d}'
                      % (i, i, 1700000000000 + i, i % 8) for i in range(1, players + 1))
    f.write('{\n  "players": [\n%s\n  ],\n  "selected": 1,\n  "next_id": %d,\n'
            '  "adopted": true\n}\n' % (rows, players + 1))
diffs = ["easy", "medium", "hard", "expert"]
anyone = lambda: 1 if rng.random() < 0.1 else 1 + rng.randrange(players)
t = 1700000000000
with open(data + "/history.jsonl", "w") as f:
    for i in range(runs):
        t += 60000 + rng.randrange(600000)
        song = rng.randrange(400)
        co = ""
        if rng.random() < 0.2:
            co = (',"co_players":[{"player":%d,"score":%d,"accuracy":%.3f,"detail":{}}]'
                  % (anyone(), rng.randrange(200000), rng.random()))
        f.write('{"title":"Song %d","artist":"Artist %d","difficulty":"%s","started_ms":%d,'
                '"played_s":%d.0,"completed":%s,"players":%d,"practice":%s,"autopilot":false,'
                '"score":%d,"accuracy":%.3f,"source":"library","player":%d,"detail":{}%s}\n'
                % (song, song % 100, rng.choice(diffs), t, 30 + rng.randrange(400),
                   "true" if rng.random() < 0.8 else "false", 2 if co else 1,
                   "true" if rng.random() < 0.1 else "false", rng.randrange(200000),
                   rng.random(), anyone(), co))
PY

if command -v hyperfine >/dev/null; then
    commands=()
    for program in $cli $other; do
        commands+=("HOME='$work' '$program' players")
    done
    hyperfine --warmup 1 --min-runs 3 "${commands[@]}"
else
    for program in $cli $other; do
        echo "$program"
        time HOME="$work" "$program" players > /dev/null
    done
fi
if [ -n "$other" ]; then
    cmp <(HOME="$work" "$cli" players) <(HOME="$work" "$other" players) &&
        echo "same output: players"
fi
