#!/usr/bin/env bash
# The hub lock under contention on one local hub, without any test hook:
# device d1 syncs RUNS times in a row while d2 and d3 each sync in a loop,
# every one of their runs interrupted (SIGINT, SIGTERM or SIGHUP in turn at
# random) 0.1 to 1.5 s after it starts. All three data folders begin empty;
# their first syncs name the devices.
#
# Printed: of d1's runs, those refused (another device held the hub), and
# of those that held the lock, how many ended well, ended with the lock left
# in place (with status 0 or not), or failed "taken over"; and how many of
# the interrupted runs said their own lock was left. Then each of d1's runs
# that did not end well, with its standard error, and what the hub holds at
# the end. A check by hand, not a test: the figures depend on the machine's
# load and timing.
#
#   bench/sync/lock_contention.sh [tavelark-cli] [work folder] [runs]
#   (defaults: build/tavelark-cli, a new temporary folder, 40)
set -uo pipefail
bin=$(realpath "${1:-build/tavelark-cli}")
work=${2:-$(mktemp -d)}
runs=${3:-40}
rm -rf "$work" && mkdir -p "$work"/{d1,d2,d3,hub,log} && cd "$work" || exit 1

interrupted() {
    local d=$1 i=0 p
    local signals=(INT TERM HUP)
    while [ ! -e stop ]; do
        i=$((i + 1))
        "$bin" sync --data "$d" --hub hub >"log/$d.$i.out" 2>"log/$d.$i.err" &
        p=$!
        sleep "$(awk -v s="$RANDOM" 'BEGIN { srand(s); printf "%.2f", 0.1 + rand() * 1.4 }')"
        kill -"${signals[$((RANDOM % 3))]}" "$p" 2>/dev/null
        wait "$p"
        echo $? >"log/$d.$i.rc"
    done
}

for d in d1 d2 d3; do "$bin" sync --data "$d" --hub hub >/dev/null 2>&1; done
interrupted d2 &
a=$!
interrupted d3 &
b=$!
for i in $(seq 1 "$runs"); do
    "$bin" sync --data d1 --hub hub >"log/d1.$i.out" 2>"log/d1.$i.err"
    echo $? >"log/d1.$i.rc"
done
touch stop
wait "$a" "$b"

refused=0 held=0 ok=0 left0=0 left1=0 taken=0 other=0
for i in $(seq 1 "$runs"); do
    rc=$(cat "log/d1.$i.rc") e=log/d1.$i.err
    if grep -q "another sync holds the hub" "$e"; then
        refused=$((refused + 1))
        continue
    fi
    held=$((held + 1))
    if grep -q "left in place" "$e"; then
        if [ "$rc" = 0 ]; then left0=$((left0 + 1)); else left1=$((left1 + 1)); fi
    elif grep -q "taken over" "$e"; then
        taken=$((taken + 1))
    elif [ "$rc" = 0 ]; then
        ok=$((ok + 1))
    else
        other=$((other + 1))
    fi
done
stopped=0 stopped_left=0
for f in log/d2.*.rc log/d3.*.rc; do
    stopped=$((stopped + 1))
    if grep -q "left in place" "${f%.rc}.err"; then stopped_left=$((stopped_left + 1)); fi
done
echo "d1: $runs runs, $refused refused; of $held that held the lock: $ok ended well," \
    "$left0 left it with status 0, $left1 left it with status 1," \
    "$taken failed \"taken over\", $other failed otherwise"
echo "d2, d3: $stopped interrupted runs, $stopped_left of them left their lock"
for i in $(seq 1 "$runs"); do
    rc=$(cat "log/d1.$i.rc")
    if grep -q "left in place\|taken over" "log/d1.$i.err" ||
        { [ "$rc" != 0 ] && ! grep -q "another sync holds" "log/d1.$i.err"; }; then
        echo "-- d1 run $i, status $rc"
        cat "log/d1.$i.err"
    fi
done
echo "-- the hub at the end:"
ls -A hub hub/lock 2>/dev/null
