#!/usr/bin/env bash
# `tavelark-cli telemetry import` of generated older per-session logs (by
# default 2,000 files of 1,000 note lines: 2 M events) into an empty store,
# side by side with the sqlite3 command-line tool storing the same rows as
# INSERT statements, one transaction per file, into a store of the same
# schema, indexes and pragmas; and beside the tool given the same rows as CSV
# files (written from the logs beforehand, untimed), `.import`ed through its
# prepared inserts into staging tables and copied into the store in one
# transaction. First the three stores are checked to hold the same schema
# and rows; then hyperfine shows all three, and the medians of their CPU
# time (user + system) over alternating runs give our ratio to the INSERT
# statements (target: at most 0.8) and to `.import`, files/s and events/s.
# Last the flatness run: the same files in 20
# folders, imported one folder after another into one store; the last
# folder's import may take at most 1.5 times the first's.
#
#   bench/import/compare.sh [build-dir] [runs] [files] [lines]
#                                          (defaults: build, 5, 2000, 1000)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
files=${3:-2000}
lines=${4:-1000}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "compare: build $cli first" >&2; exit 1; }
for tool in sqlite3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is needed" >&2; exit 1; }
done
((files % 20 == 0)) || { echo "compare: the file count must split into 20 folders" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs="$work/logs"
ours="$work/ours.db"
peer="$work/peer.db"
/usr/bin/python3 bench/import/make_logs.py "$logs" --files "$files" --lines "$lines"
/usr/bin/python3 bench/import/peer_sql.py "$logs" > "$work/peer.sql"
/usr/bin/python3 bench/import/peer_csv.py "$logs" "$work/csv"
csv_db="$work/csv.db"

fresh() { echo "rm -f $1 $1-wal $1-shm"; }
ours_cmd="$cli telemetry import --store $ours --dir $logs"
peer_cmd="sqlite3 -bail $peer < $work/peer.sql"
csv_cmd="sqlite3 -bail $csv_db < $work/csv/import.sql"

echo "== same rows"
eval "$(fresh "$ours")"
eval "$(fresh "$peer")"
"$cli" telemetry import --store "$ours" --dir "$logs" \
  || { echo "compare: telemetry import failed" >&2; exit 1; }
sqlite3 -bail "$peer" < "$work/peer.sql" >/dev/null
eval "$(fresh "$csv_db")"
sqlite3 -bail "$csv_db" < "$work/csv/import.sql" >/dev/null
# The schema compared by its parts (the CREATE texts may differ in layout),
# then every row.
dump() {
  sqlite3 "$1" "PRAGMA user_version; PRAGMA journal_mode;
    SELECT type, name, tbl_name FROM sqlite_master ORDER BY name;
    SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk
      FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY 1, 2;
    SELECT m.name, l.name, l.\"unique\", l.origin, l.partial
      FROM sqlite_master m, pragma_index_list(m.name) l WHERE m.type = 'table' ORDER BY 1, 2;
    SELECT l.name, i.seqno, i.name FROM sqlite_master m, pragma_index_list(m.name) l,
      pragma_index_info(l.name) i WHERE m.type = 'table' ORDER BY 1, 2;
    SELECT * FROM gameplay_session ORDER BY session_id;
    SELECT * FROM gameplay_event ORDER BY session_id, sequence;
    SELECT * FROM session_note ORDER BY session_id, rowid;"
}
for other in "$peer" "$csv_db"; do
  if ! diff <(dump "$ours") <(dump "$other") > "$work/differences"; then
    echo "compare: the stores differ (< ours, > ${other##*/}):" >&2
    head -n 20 "$work/differences" >&2
    exit 1
  fi
done
events=$(sqlite3 "$peer" "SELECT count(*) FROM gameplay_event")
echo "$files files, $events events, the same schema and rows in all three stores"

echo "== timing"
hyperfine --runs "$runs" \
  -n tavelark --prepare "$(fresh "$ours")" "$ours_cmd" \
  -n sqlite3 --prepare "$(fresh "$peer")" "$peer_cmd" \
  -n "sqlite3 .import" --prepare "$(fresh "$csv_db")" "$csv_cmd"
echo "-- against the INSERT statements"
/usr/bin/python3 bench/cpu_time.py "$runs" \
  tavelark "$(fresh "$ours") && $ours_cmd" \
  sqlite3 "$(fresh "$peer") && $peer_cmd" | tee "$work/cpu"
echo "-- against .import"
/usr/bin/python3 bench/cpu_time.py "$runs" \
  tavelark "$(fresh "$ours") && $ours_cmd" \
  .import "$(fresh "$csv_db") && $csv_cmd"
ours_s=$(awk '$1 == "tavelark" { print $3 }' "$work/cpu")
awk -v s="$ours_s" -v f="$files" -v e="$events" \
  'BEGIN { printf "tavelark: %.0f files/s, %.0f events/s (CPU time)\n", f / s, e / s }'

echo "== flatness"
per=$((files / 20))
folders=()
for k in $(seq -w 0 19); do
  mkdir "$work/split-$k"
  folders+=("$work/split-$k")
done
i=0
for file in "$logs"/*.jsonl; do
  ln "$file" "${folders[$((i / per))]}/"
  i=$((i + 1))
done
/usr/bin/python3 bench/import/flatness.py "$runs" "$cli" "$work/flat.db" "${folders[@]}"
