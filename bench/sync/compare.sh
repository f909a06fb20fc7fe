#!/usr/bin/env bash
# Device A's sync through a local hub, both devices with a telemetry store
# of about 200 MB and a play history of 100,000 runs (each run its own start
# time), beside a script doing the same file and SQL work with the tools:
#
#   1. No change: the devices in step before every run; beside `cp` of B's
#      store to a working copy, the sqlite3 tool running the session
#      summaries query on it once and on A's store three times (the plan and
#      the two counts), `VACUUM INTO` of A's store and `rsync -rt` of that
#      copy to the hub. Goal: at most 1.0 times the script.
#   2. One changed device: before every run of either side, and untimed, B
#      plays one more session (500 events and a note) and one more history
#      run, and syncs, so it publishes; then A's sync is timed, beside
#      `rsync -rt` of B's published folder into A's pulled copy, `cp` of its
#      store to a working copy, the summaries query on that copy and on A's
#      store, ATTACH and INSERT … SELECT of the new session's rows (the
#      session, its events, its notes, the note contexts) into A's store in
#      one transaction, `VACUUM INTO` of A's store and `rsync -rt` of that
#      copy to the hub. The script leaves the history run alone. Goal: at
#      most 1.5 times the script.
#
# The sync runs as a user runs it (the models carried too). Before the
# timed runs of case 2, each side runs once untimed (the warm-up), and the
# two are checked to leave A with as many sessions as B.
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
# Runs with one start time are one run to the merge: count them as it does.
distinct_runs() {
  /usr/bin/python3 -c 'import json, sys
print(len({json.loads(line)["started_ms"] for line in open(sys.argv[1]) if line.strip()}))' "$1"
}
cp -a "$a/." "$b/"
printf '{"device": "alpha", "hub": "%s"}' "$hub" > "$a/sync/device.json"
printf '{"device": "bravo", "hub": "%s"}' "$hub" > "$b/sync/device.json"

# In step: each device has pulled the other's publication.
for data in "$a" "$b" "$a"; do
  "$cli" sync --data "$data" --no-models > /dev/null
done
"$cli" sync --data "$a" --no-models | tail -n +3 | head -4
for data in "$a" "$b"; do
  echo "history of ${data##*/} after the syncs: $(distinct_runs "$data/history.jsonl") distinct start times"
done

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

echo "== no change"
$time_pair "$runs" \
    sync true "$cli sync --data $a" \
    script true "sh $work/peer.sh" | tee "$work/no-change"

# B plays once more and publishes; the name of its new session is unique to
# the round.
cat > "$work/play.sh" <<SCRIPT
set -e
round=\$(( \$(cat "$work/round") + 1 ))
echo \$round > "$work/round"
"$filler" add "$b/telemetry.db" "played\$round"
printf '{"started_ms":%s,"title":"song 1","artist":"Band","difficulty":"hard","player":1,"score":7}\\n' \
  \$((1800000000000 + round * 1000)) >> "$b/history.jsonl"
"$cli" sync --data "$b" --no-models > /dev/null
SCRIPT
echo 0 > "$work/round"

remote="$peer/remote"
mkdir -p "$remote"
rsync -rt "$hub/devices/bravo/" "$remote/"
columns() {
  sqlite3 "$a/telemetry.db" "SELECT group_concat(name, ', ') FROM pragma_table_info('$1') WHERE name != 'session_id'"
}
# "a, b" read as "e.a, e.b".
prefixed() { echo "$1.${2//, /, $1.}"; }
session_columns=$(columns gameplay_session)
event_columns=$(columns gameplay_event)
note_columns=$(columns session_note)
cat > "$work/take.sql" <<SQL
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
ATTACH DATABASE '$peer/work.db' AS remote;
BEGIN DEFERRED;
CREATE TEMP TABLE take AS SELECT session_id AS id FROM remote.gameplay_session
  WHERE uid NOT IN (SELECT uid FROM main.gameplay_session);
INSERT INTO main.gameplay_session ($session_columns)
  SELECT $session_columns FROM remote.gameplay_session WHERE session_id IN (SELECT id FROM temp.take);
INSERT INTO main.gameplay_event (session_id, $event_columns)
  SELECT m.session_id, $(prefixed e "$event_columns") FROM remote.gameplay_event e
  JOIN remote.gameplay_session r ON r.session_id = e.session_id
  JOIN main.gameplay_session m ON m.uid = r.uid WHERE e.session_id IN (SELECT id FROM temp.take);
INSERT INTO main.session_note (session_id, $note_columns)
  SELECT m.session_id, $(prefixed n "$note_columns") FROM remote.session_note n
  JOIN remote.gameplay_session r ON r.session_id = n.session_id
  JOIN main.gameplay_session m ON m.uid = r.uid WHERE n.session_id IN (SELECT id FROM temp.take);
INSERT OR IGNORE INTO main.note_context SELECT * FROM remote.note_context;
COMMIT;
DETACH DATABASE remote;
SQL
cat > "$work/take.sh" <<SCRIPT
set -e
rsync -rt "$hub/devices/bravo/" "$remote/"
cp "$remote/telemetry.db" "$peer/work.db"
sqlite3 "$peer/work.db" "$summaries" > /dev/null
sqlite3 "$a/telemetry.db" "$summaries" > /dev/null
sqlite3 -bail "$a/telemetry.db" < "$work/take.sql"
rm -f "$peer/publish.db"
sqlite3 "$a/telemetry.db" "VACUUM INTO '$peer/publish.db'"
rsync -rt "$peer/publish.db" "$peer/hub/"
SCRIPT

sessions() {
  sqlite3 "$1/telemetry.db" "SELECT count(*) || ' sessions, ' FROM gameplay_session; SELECT count(*) || ' events' FROM gameplay_event" | tr -d '\n'
}
echo "== one changed device"
for side in sync script; do
  sh "$work/play.sh"
  before=$(sessions "$a")
  if [ "$side" = sync ]; then "$cli" sync --data "$a" > /dev/null; else sh "$work/take.sh"; fi
  echo "$side: A $before -> $(sessions "$a"); B $(sessions "$b")"
  [ "$(sessions "$a")" = "$(sessions "$b")" ] \
    || { echo "compare: A does not hold B's rows after the $side" >&2; exit 1; }
done
$time_pair "$runs" \
    sync "sh $work/play.sh" "$cli sync --data $a" \
    script "sh $work/play.sh" "sh $work/take.sh" | tee "$work/changed"
[ "$(sessions "$a")" = "$(sessions "$b")" ] \
  || { echo "compare: A does not hold B's rows after the timed runs" >&2; exit 1; }

echo "== ratios (CPU time, user + system)"
cpu_ratio() { awk '$1 == "ratio" { print $NF }' "$1"; }
echo "no change:           sync / script = $(cpu_ratio "$work/no-change") (goal: at most 1.0)"
echo "one changed device:  sync / script = $(cpu_ratio "$work/changed") (goal: at most 1.5)"
