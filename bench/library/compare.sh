#!/usr/bin/env bash
# `library ROOT` over a songs directory the size of a player's collection,
# side by side with the work the run cannot avoid, on one core each:
#
#   ours:  `library songs`, the first build (every song.json removed before
#          each run) and an unchanged rerun, which measures everything again
#          and writes nothing;
#   floor: reading every audio file (`cat` to /dev/null: the fingerprint's
#          share) plus decoding every clip in one process (ffmpeg's concat
#          demuxer to `-f null`: the decode's share).
#
# Prints the mean wall and CPU times, folders per second, the speed as a
# multiple of the real time of the audio, the peak memories and the ratios
# ours / floor (goal: at most 1.5 for the build and for the rerun alike).
# Nothing is cached between runs: the rerun measures every song again and
# costs what the build costs, less the writing of the documents. Then the peak
# memory of one folder holding a 20-minute song at 48 kHz, which stays
# bounded by that one decoded song.
#
#   bench/library/compare.sh [build-dir] [folders] [clips] [runs]
#                            (defaults: build, 5000, 300, 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=$PWD/bench/library
build=$(cd "${1:-build}" && pwd)
folders=${2:-5000}
clips=${3:-300}
runs=${4:-3}
cli="$build/tavelark-cli"
[ -x "$cli" ] || { echo "bench: build $cli first" >&2; exit 1; }
for tool in hyperfine ffmpeg taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work/home"

echo "generating $folders song folders of $clips distinct 5-second clips..."
/usr/bin/python3 "$bench/make_library.py" "$cli" songs "$folders" "$clips"
find songs -name song.ogg | sort | sed "s|^|file '$work/|; s|\$|'|" > clips.txt

core=${TAVELARK_BENCH_CORE:-0}
build_cmd="taskset -c $core $cli library songs"
floor_cmd="taskset -c $core sh -c 'find songs -name song.ogg -exec cat {} + > /dev/null && ffmpeg -v error -f concat -safe 0 -i clips.txt -f null -'"
clean_docs='find songs -name song.json -delete'

# One untimed build first, so that every file is in the page cache.
$build_cmd
hyperfine -N --runs "$runs" --export-json build.json --prepare "$clean_docs" "$build_cmd" >/dev/null
$build_cmd >/dev/null
hyperfine -N --runs "$runs" --export-json rerun.json "$build_cmd" >/dev/null
hyperfine --runs "$runs" --export-json floor.json "$floor_cmd" >/dev/null
$build_cmd

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
sh -c "$clean_docs"
build_kb=$(peak_kb taskset -c "$core" "$cli" library songs)
rerun_kb=$(peak_kb taskset -c "$core" "$cli" library songs)
floor_kb=$(peak_kb taskset -c "$core" ffmpeg -v error -f concat -safe 0 -i clips.txt -f null -)

python3 - "$folders" "$build_kb" "$rerun_kb" "$floor_kb" <<'PY'
import json, sys
folders = int(sys.argv[1])
audio_s = 5.0 * folders
kb = {"build": sys.argv[2], "rerun": sys.argv[3], "floor": sys.argv[4]}
mean = {k: json.load(open(f"{k}.json"))["results"][0] for k in ("build", "rerun", "floor")}


def cpu(result):
    """User and system time, children included: what a busy machine cannot inflate."""
    return result["user"] + result["system"]


print(f"{folders} folders, {audio_s:.0f} s of audio")
print(f"{'':<26} {'mean_s':>8} {'stddev':>7} {'cpu_s':>8} {'folders/s':>10} {'x_real':>8} {'peak_MB':>8}")
names = {"build": "library (first build)", "rerun": "library (unchanged rerun)",
         "floor": "floor (cat + ffmpeg)"}
for k in ("build", "rerun", "floor"):
    r = mean[k]
    print(f"{names[k]:<26} {r['mean']:8.2f} {r['stddev']:7.2f} {cpu(r):8.2f} "
          f"{folders / r['mean']:10.1f} {audio_s / r['mean']:8.0f} {int(kb[k]) / 1024:8.1f}")
for k in ("build", "rerun"):
    print(f"ratio {names[k]} / floor: {mean[k]['mean'] / mean['floor']['mean']:.2f} wall, "
          f"{cpu(mean[k]) / cpu(mean['floor']):.2f} CPU  (goal: at most 1.5)")
PY

echo "one folder with a 20-minute song at 48 kHz:"
mkdir -p long/song
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=1200:sample_rate=48000" -ac 2 \
    -c:a libvorbis -q:a 4 long/song/song.ogg
sed 's/"duration_s": 5.0/"duration_s": 1200.0/' songs/song-00000/chart.json > long/song/chart.json
kb=$(peak_kb "$cli" library long)
printf '  peak %.1f MB (one decoded song of 20 minutes at 48 kHz, mono floats: %.1f MB)\n' \
    "$(echo "$kb / 1024" | bc -l)" "$(echo "1200 * 48000 * 4 / 1048576" | bc -l)"
