#!/usr/bin/env bash
# `tavelark-cli telemetry bench` at its defaults (1000 sessions of 330
# notes over 100 charts: 1,128,816 events, the size of a long-played store)
# side by side with the sqlite3 command-line tool:
#   fill:    the whole command against the tool executing the same inserts
#            (the same session rows, 500-event transactions and end updates,
#            the same schema, indexes and pragmas); goal at most 0.8x. Our
#            command also claims its path, times its six queries and deletes
#            the store, which the tool's side does not do.
#   queries: each of the six timed queries against the tool running the same
#            statement on the same store with `.timer on` (queries.py); goal
#            at most 1.5x for each query that takes the tool over 10 ms.
#   export:  `telemetry export --what dataset --limit 2000000` to a file
#            against `sqlite3 -csv` running the same dataset query to a
#            file, both checked to hold the same rows; goal at most 1.5x.
# Whole commands are shown by hyperfine; the ratios are medians of CPU time
# (user + system) over alternating runs (bench/cpu_time.py), since the
# machine is shared. The store of the query and export sections is the one
# `telemetry bench --keep` builds.
#
#   bench/telemetry/compare.sh [build-dir] [runs]      (defaults: build, 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "compare: build $cli first" >&2; exit 1; }
for tool in sqlite3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/bench.db"
fill="$work/fill.db"
peer="$work/peer.db"
fresh() { echo "rm -f $1 $1-wal $1-shm"; }

echo "== the store: telemetry bench at its defaults, $runs runs"
"$cli" telemetry bench --store "$store" --keep | tee "$work/bench-1.out"
for i in $(seq 2 "$runs"); do
  "$cli" telemetry bench --store "$fill" > "$work/bench-$i.out"
done
/usr/bin/python3 - "$work"/bench-*.out <<'PY'
import re, statistics, sys
rows = []
for path in sys.argv[1:]:
    text = open(path).read()
    s = re.search(r"(\d+) sessions, (\d+) events in ([\d.]+)s — (\d+) events/s, ([\d.]+) ms per batch commit", text)
    m = re.search(r"([\d.]+) MB on disk — ([\d.]+) bytes per event, ([\d.]+) KB per session", text)
    rows.append((int(s[4]), float(s[5]), float(s[3]), float(m[2]), float(m[1])))
med = [statistics.median(r[i] for r in rows) for i in range(5)]
print(f"medians of {len(rows)} runs: {med[0]:.0f} events/s, {med[1]:.2f} ms per batch commit, "
      f"{med[2]:.1f} s fill, {med[3]:.1f} bytes per event, {med[4]:.1f} MB")
PY

echo "== fill: the same rows through the tool"
/usr/bin/python3 bench/telemetry/peer_sql.py "$store" > "$work/peer.sql"
eval "$(fresh "$peer")"
sqlite3 -bail "$peer" < "$work/peer.sql" > /dev/null
dump() {
  sqlite3 "$1" "PRAGMA user_version; PRAGMA journal_mode;
    SELECT type, name, tbl_name FROM sqlite_master ORDER BY name;
    SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk
      FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY 1, 2;
    SELECT l.name, i.seqno, i.name FROM sqlite_master m, pragma_index_list(m.name) l,
      pragma_index_info(l.name) i WHERE m.type = 'table' ORDER BY 1, 2;
    SELECT * FROM gameplay_session ORDER BY session_id;
    SELECT * FROM gameplay_event ORDER BY session_id, sequence;"
}
if ! diff <(dump "$store") <(dump "$peer") > "$work/differences"; then
  echo "compare: the two stores differ (< ours, > peer):" >&2
  head -n 20 "$work/differences" >&2
  exit 1
fi
echo "$(sqlite3 "$peer" "SELECT count(*) FROM gameplay_event") events: the same schema and rows in both stores"
ours_fill="$cli telemetry bench --store $fill"
peer_fill="sqlite3 -bail $peer < $work/peer.sql > /dev/null"
hyperfine --runs "$runs" \
  -n tavelark --prepare "$(fresh "$fill")" "$ours_fill" \
  -n sqlite3 --prepare "$(fresh "$peer")" "$peer_fill"
/usr/bin/python3 bench/cpu_time.py "$runs" \
  tavelark "$(fresh "$fill") && $ours_fill" \
  sqlite3 "$(fresh "$peer") && $peer_fill" | tee "$work/cpu-fill"
awk '/^ratio/ { printf "fill goal (at most 0.8): %s\n", ($NF <= 0.8 ? "met" : "MISSED") }' "$work/cpu-fill"

echo "== the six queries on the kept store"
/usr/bin/python3 bench/telemetry/queries.py "$store" "$runs" "$work"/bench-*.out

echo "== export: the dataset to a file"
if ! "$cli" telemetry export --what dataset --limit 1 --store "$store" > /dev/null 2>&1; then
  echo "export: \`telemetry export\` does not work in this build; section skipped"
  exit 0
fi
dataset="SELECT s.uid AS uid, s.title AS title, s.artist AS artist, s.genre AS genre,
  s.chart_hash AS chart_hash, s.difficulty AS difficulty, s.generator_version AS generator,
  CASE s.input_device WHEN 1 THEN 'keyboard' WHEN 2 THEN 'gamepad' WHEN 3 THEN 'guitar'
    ELSE 'unknown' END AS input_device,
  e.note_index AS note_index,
  CASE e.event_type WHEN 20 THEN 'note_hit' WHEN 21 THEN 'note_miss' ELSE 'unknown' END AS event,
  CASE WHEN e.delta_us IS NULL THEN NULL ELSE printf('%.3f', e.delta_us / 1000.0) END AS delta_ms,
  CASE e.rating WHEN 0 THEN 'perfect' WHEN 1 THEN 'great' WHEN 2 THEN 'good' WHEN 3 THEN 'miss'
    END AS rating,
  printf('0x%04x', e.flags) AS flags
FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id
WHERE e.event_type IN (20, 21) AND s.autopilot = 0 AND s.practice = 0
ORDER BY s.started_ms, e.sequence LIMIT 2000000"
ours_export="$cli telemetry export --what dataset --limit 2000000 --store $store --out $work/ours.csv"
peer_export="sqlite3 -bail $store < $work/dataset.sql > $work/peer.csv"
printf '.mode csv\n.headers on\n.separator , "\\n"\n%s;\n' "$dataset" > "$work/dataset.sql"
eval "$ours_export" > /dev/null
eval "$peer_export"
# The tool quotes more than we do (a field with a blank, for one): the two
# files are compared by their parsed rows.
/usr/bin/python3 - "$work/ours.csv" "$work/peer.csv" <<'PY'
import csv, sys
ours, peer = ([row for row in csv.reader(open(p, newline=""))] for p in sys.argv[1:])
if ours != peer:
    sys.exit(f"compare: the two exports differ ({len(ours)} and {len(peer)} lines)")
print(f"{len(ours) - 1} rows, the same values from both")
PY
hyperfine --runs "$runs" -n tavelark "$ours_export" -n sqlite3 "$peer_export"
/usr/bin/python3 bench/cpu_time.py "$runs" tavelark "$ours_export" sqlite3 "$peer_export" \
  | tee "$work/cpu-export"
awk '/^ratio/ { printf "export goal (at most 1.5): %s\n", ($NF <= 1.5 ? "met" : "MISSED") }' "$work/cpu-export"
