#!/usr/bin/env bash
# The telemetry side of a sync, each measurement beside its peer:
#
#   1. one device's merge (`merge_device`) of two stores of 500,000 events
#      each, half the sessions shared and some of those unfinished on one
#      side, beside the sqlite3 tool running the same ATTACH and
#      INSERT … SELECT statements in one transaction (target: at most 1.3
#      times the tool);
#   2. the snapshot of a store of about 200 MB (1000 on request) beside the
#      tool's VACUUM INTO of the same file (target: at most 1.1 times the
#      tool), with `cp` of the file as the floor.
#
#   bench/merge/compare.sh [build-dir] [runs] [snapshot MB]   (defaults: build, 5, 200)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
megabytes=${3:-200}
tool="$build/bench/merge_bench"
[ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "compare: the sqlite3 tool is missing" >&2; exit 1; }
time_pair="/usr/bin/python3 bench/merge/time_pair.py"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== merge of one device: 500,000 events on each side"
"$tool" make "$work/made" 500000
run="$work/run"
prepare="rm -rf $run && mkdir -p $run && cp -a $work/made/here $run/here"
# The merge copies and checks the other device's file, lists both stores
# and plans; the tool runs the planned copy alone.
$time_pair "$runs" \
    merge_device "$prepare" "$tool merge $run/here $work/made/there" \
    sqlite3 "$prepare" "sqlite3 -bail $run/here/telemetry.db < $work/made/peer.sql"
# Both give the same store.
eval "$prepare"
"$tool" merge "$run/here" "$work/made/there" 2>/dev/null
ours=$(sqlite3 "$run/here/telemetry.db" "SELECT count(*), sum(ended_ms IS NULL) FROM gameplay_session; SELECT count(*) FROM gameplay_event; SELECT count(*) FROM note_context")
eval "$prepare"
sqlite3 -bail "$run/here/telemetry.db" < "$work/made/peer.sql"
theirs=$(sqlite3 "$run/here/telemetry.db" "SELECT count(*), sum(ended_ms IS NULL) FROM gameplay_session; SELECT count(*) FROM gameplay_event; SELECT count(*) FROM note_context")
[ "$ours" = "$theirs" ] || { echo "compare: the stores differ: $ours | $theirs" >&2; exit 1; }
echo "both stores: $(echo $ours | tr '\n' ' ')"

echo "== snapshot of a store of about $megabytes MB"
rm -rf "$run"
"$tool" fill "$work/big.db" "$megabytes"
ls -l "$work/big.db" | awk '{ printf "store: %.1f MB\n", $5 / 1e6 }'
clear="rm -f $work/copy.db"
$time_pair "$runs" \
    snapshot "$clear" "$tool snapshot $work/big.db $work/copy.db" \
    sqlite3 "$clear" "sqlite3 $work/big.db \"VACUUM INTO '$work/copy.db'\""
$time_pair "$runs" \
    snapshot "$clear" "$tool snapshot $work/big.db $work/copy.db" \
    cp "$clear" "cp $work/big.db $work/copy.db"
