#!/usr/bin/env bash
# The song index side by side with the sqlite3 command-line tool, and the
# duplicate report beside the reading it cannot avoid. Prints the median
# wall and CPU times and every ratio.
#
#   1. `library --index` over 10,000 generated song folders, against the
#      tool putting the same rows with one transaction per song (as the
#      program does, in WAL with synchronous NORMAL), and, for reference,
#      the tool putting them all in one transaction; and against the tool
#      doing the reading as well: listing the folders with fsdir, reading
#      each song.json with readfile and putting the fields json_extract
#      takes out into the same tables in one transaction (read_json.sql).
#      Goal: at most 1.2 times the tool's per-song time.
#   2. `library --backfill` of 3,000 sessions without a song (imported from
#      generated logs of 330 note lines each, about 1 M events), half of
#      them matching a song by chart hash and a quarter by name, against the
#      tool running the same SELECT and UPDATE statements. Goal: at most 1.1
#      times the tool's.
#   3. `library --duplicates` over the same folders, against `cat` of every
#      song.json. Goal: at most 3 times.
#
#   bench/index/compare.sh [build-dir] [runs]      (defaults: build, 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=$PWD/bench/index
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "compare: build $cli first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "compare: the sqlite3 tool is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work/home"

echo "generating 10000 song folders, 3000 session logs..."
/usr/bin/python3 "$bench/make_library.py" songs 10000 each.sql one.sql
/usr/bin/python3 "$bench/make_sessions.py" logs 3000 330 10000

# The tool's index gets the program's own schema, so that both write the
# same tables and indexes.
"$cli" library songs --index ours.db
{ sqlite3 ours.db .schema; echo "PRAGMA user_version = 1;"; } > schema.sql
fresh_tool_db='rm -f tool.db tool.db-wal tool.db-shm && sqlite3 tool.db < schema.sql'
sh -c "$fresh_tool_db" && sqlite3 tool.db < each.sql > /dev/null
for table in "song ORDER BY song_id" "song_genre ORDER BY song_id, genre" \
             "song_chart ORDER BY song_id, instrument, difficulty"; do
    if ! cmp -s <(sqlite3 ours.db "SELECT * FROM $table") <(sqlite3 tool.db "SELECT * FROM $table"); then
        echo "compare: the program and the tool put different rows into ${table%% *}" >&2
        exit 1
    fi
done
fresh_json_db='rm -f json.db json.db-wal json.db-shm && sqlite3 json.db < schema.sql'
sh -c "$fresh_json_db" && sqlite3 json.db < "$bench/read_json.sql" > /dev/null
for table in "song ORDER BY song_id" "song_genre ORDER BY song_id, genre" \
             "song_chart ORDER BY song_id, instrument, difficulty"; do
    if ! cmp -s <(sqlite3 ours.db "SELECT * FROM $table") <(sqlite3 json.db "SELECT * FROM $table"); then
        echo "compare: the tool reading song.json put different rows into ${table%% *}" >&2
        exit 1
    fi
done
echo "the program and the tool put the same rows, the tool reading song.json too"

echo
echo "== library --index, 10000 songs"
/usr/bin/python3 "$bench/timing.py" "$runs" \
    "library --index" "" "$cli library songs --index ours.db" \
    "sqlite3, txn per song" "$fresh_tool_db" "sqlite3 tool.db < each.sql" \
    "sqlite3, one txn" "$fresh_tool_db" "sqlite3 tool.db < one.sql" \
    "sqlite3 from song.json" "$fresh_json_db" "sqlite3 json.db < $bench/read_json.sql"

echo
echo "== library --backfill, 3000 sessions"
"$cli" telemetry import --store base.db --dir logs
sqlite3 base.db "SELECT COUNT(*) || ' events' FROM gameplay_event"
/usr/bin/python3 "$bench/backfill_sql.py" base.db ours.db backfill.sql
fresh_store='rm -f run.db run.db-wal run.db-shm && cp base.db run.db'
sh -c "$fresh_store" && "$cli" library songs --backfill ours.db --store run.db
sqlite3 run.db "SELECT session_id, song_id FROM gameplay_session ORDER BY 1" > ours.txt
sh -c "$fresh_store" && sqlite3 run.db < backfill.sql > /dev/null
sqlite3 run.db "SELECT session_id, song_id FROM gameplay_session ORDER BY 1" > tool.txt
cmp -s ours.txt tool.txt || { echo "compare: the backfills attached different songs" >&2; exit 1; }
echo "the program and the tool attached the same songs"
/usr/bin/python3 "$bench/timing.py" "$runs" \
    "library --backfill" "$fresh_store" "$cli library songs --backfill ours.db --store run.db" \
    "sqlite3, same statements" "$fresh_store" "sqlite3 run.db < backfill.sql"

echo
echo "== library --duplicates, 10000 songs"
"$cli" library songs --duplicates | tail -n 1
/usr/bin/python3 "$bench/timing.py" "$runs" \
    "library --duplicates" "" "$cli library songs --duplicates" \
    "cat every song.json" "" "find songs -name song.json -exec cat {} + > /dev/null"
