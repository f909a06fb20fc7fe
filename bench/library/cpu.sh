#!/usr/bin/env bash
# CPU time of `library ROOT` by two builds of the tool over the same songs
# directory (bench/library/make_library.py), side by side: user and system
# time with children included, so that the song's helper process counts, as
# the median of alternating runs (bench/cpu_time.py), for the first build
# (every song.json removed before each run) and for an unchanged rerun. Both
# builds must write the same documents, or the comparison stops.
#
#   bench/library/cpu.sh OURS_CLI PEER_CLI [folders] [clips] [runs]
#                        (defaults: 1000, 100, 9)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=$PWD/bench
ours=$(realpath "$1")
peer=$(realpath "$2")
folders=${3:-1000}
clips=${4:-100}
runs=${5:-9}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work/home"

echo "generating $folders song folders of $clips distinct 5-second clips..."
/usr/bin/python3 "$bench/library/make_library.py" "$ours" songs "$folders" "$clips"

# The documents hold a new song id and the time they were written; the rest
# must agree.
documents() {
  find songs -name song.json | sort |
    xargs sed -E -e 's/"song_id": "[^"]*"/"song_id": ""/' -e 's/"([a-z]+_at)": *[0-9]+/"\1": 0/'
}
clean='find songs -name song.json -delete'
sh -c "$clean" && "$ours" library songs >/dev/null && documents > ours.txt
sh -c "$clean" && "$peer" library songs >/dev/null && documents > peer.txt
cmp -s ours.txt peer.txt || { echo "bench: the two builds write different documents" >&2; exit 1; }

echo "== first build"
/usr/bin/python3 "$bench/cpu_time.py" "$runs" \
  ours "$clean && $ours library songs" peer "$clean && $peer library songs"
echo "== unchanged rerun"
/usr/bin/python3 "$bench/cpu_time.py" "$runs" \
  ours "$ours library songs" peer "$peer library songs"
