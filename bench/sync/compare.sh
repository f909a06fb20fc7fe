#!/usr/bin/env bash
# A sync that changes nothing, beside a script doing the same file work
# with the tools:
#
#   `tavelark-cli sync` of device A through a local hub, both devices with a
#   telemetry store of about 200 MB and a play history of 100,000 runs, in
#   step before the run; beside
#   `cp` of B's store to a working copy, the sqlite3 tool running the
#   session summaries query on it once and on A's store three times (the
#   plan and the two counts), `VACUUM INTO` of A's store and `rsync -rt` of
#   that copy to the hub (target: at most 1.3 times the script).
#
#   bench/sync/compare.sh [build-dir] [runs] [store MB] [runs in history]
#   (defaults: build, 5, 200, 100000)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
megabytes=${3:-200}
plays=${4:-100000}
cli="$build/tavelark-cli"
filler="$build/bench/merge_bench"
for tool in "$cli" "$filler"; do
  [ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }
done
for tool in sqlite3 rsync; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is missing" >&2; exit 1; }
done
time_pair="/usr/bin/python3 bench/merge/time_pair.py"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
a="$work/a"
b="$work/b"
hub="$work/hub"
mkdir -p "$a/sync" "$b/sync" "$hub"

"$filler" fill "$a/telemetry.db" "$megabytes"
ls -l "$a/telemetry.db" | awk '{ printf "store: %.1f MB\n", $5 / 1e6 }'
printf '{"players": [{"id": 1, "name": "Ann", "created_ms": 1, "colour": 0}], "next_id": 2}' \
  > "$a/players.json"
# started_ms is past 2^31: awk's %d would cap it (and make every run after
# the first few hundred one and the same), so it is printed as %.0f.
awk -v n="$plays" 'BEGIN { for (i = 0; i < n; i++)
  printf "{\"started_ms\":%.0f,\"title\":\"song %d\",\"artist\":\"Band\",\"difficulty\":\"hard\",\"player\":1,\"score\":%d}\n", 1700000000000 + i * 1000, i % 500, i }' \
  > "$a/history.jsonl"
echo "history: $(wc -l < "$a/history.jsonl") runs"
cp -a "$a/." "$b/"
printf '{"device": "alpha", "hub": "%s"}' "$hub" > "$a/sync/device.json"
printf '{"device": "bravo", "hub": "%s"}' "$hub" > "$b/sync/device.json"

# In step: each device has pulled the other's publication.
for data in "$a" "$b" "$a"; do
  "$cli" sync --data "$data" --no-models > /dev/null
done
"$cli" sync --data "$a" --no-models | tail -n +3 | head -4

summaries="SELECT s.uid, s.ended_ms IS NOT NULL, (SELECT COUNT(*) FROM gameplay_event e WHERE e.session_id = s.session_id) FROM gameplay_session s ORDER BY s.session_id"
peer="$work/peer"
mkdir -p "$peer/hub"
cat > "$work/peer.sh" <<SCRIPT
set -e
cp "$b/telemetry.db" "$peer/work.db"
sqlite3 "$peer/work.db" "$summaries" > /dev/null
for i in 1 2 3; do sqlite3 "$a/telemetry.db" "$summaries" > /dev/null; done
rm -f "$peer/publish.db"
sqlite3 "$a/telemetry.db" "VACUUM INTO '$peer/publish.db'"
rsync -rt "$peer/publish.db" "$peer/hub/"
SCRIPT

$time_pair "$runs" \
    sync true "$cli sync --data $a" \
    script true "sh $work/peer.sh"
