#!/usr/bin/env bash
# The songs that chose the helper's decoding budget (song_worker.hpp): the
# longest hi-res songs the bounds allow and the most compressed long song,
# each a tone over pink noise. For each: its size, FFmpeg's own decoding
# (`ffmpeg -i FILE -f null -`), the tool's `decode` as a whole and its
# song helper alone (CPU time, user + system, children included; the median
# of the runs), the nanoseconds a sample the helper took, and the budget the
# helper gives it once it has yielded every sample. Wall time is not
# compared: the machine is shared.
#
#   bench/song_budget.sh [build-dir] [runs]     (default: build, 5 runs)
#
# Needs about 2.5 GB in TMPDIR and 10 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
cli="$build/tavelark-cli"
budget="$build/bench/song_budget_bench"
for tool in "$cli" "$budget"; do
  [ -x "$tool" ] || { echo "bench: build $tool first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 30 s of a 440 Hz tone over two channels of pink noise at `rate`, 24-bit,
# looped into each long song: the encoders and decoders see no difference.
stretch() {
  local rate=$1
  ffmpeg -nostdin -v error -y -filter_complex \
    "anoisesrc=c=pink:r=$rate:a=0.3:d=30:seed=1[a];anoisesrc=c=pink:r=$rate:a=0.3:d=30:seed=2[b];sine=f=440:r=$rate:d=30,asplit[s1][s2];[a][s1]amix=inputs=2:normalize=0[l];[b][s2]amix=inputs=2:normalize=0[r];[l][r]join=inputs=2:channel_layout=stereo,aformat=sample_fmts=s32" \
    -c:a pcm_s24le "$work/stretch$rate.wav"
}
stretch 96000
stretch 192000
loop() {
  local from=$1 seconds=$2 out=$3
  shift 3
  ffmpeg -nostdin -v error -y -stream_loop -1 -i "$work/$from" -t "$seconds" "$@" "$work/$out"
}
loop stretch96000.wav 1170 alac96.m4a -c:a alac -bits_per_raw_sample 24
loop stretch96000.wav 1200 wavpack96.mka -c:a wavpack
loop stretch192000.wav 1200 flac192.flac -c:a flac
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.3:d=1200:seed=3" \
  -f lavfi -i "sine=f=440:r=48000:d=1200" \
  -filter_complex "[0][1]amix=inputs=2:normalize=0,pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0" \
  -c:a libopus -b:a 6k "$work/opus71.opus"

median_ffmpeg() {
  python3 - "$runs" "$1" <<'PY'
import resource, statistics, subprocess, sys
times = []
for _ in range(int(sys.argv[1])):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', sys.argv[2], '-f', 'null', '-'],
                   check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
print(f'{statistics.median(times):.2f}')
PY
}

printf '%-14s %13s %6s %6s %4s %9s %9s %10s %8s %8s\n' song bytes held_MB rate ch ffmpeg_s ours_s helper_s helper_ns budget_s
for spec in alac96.m4a:96000:2:1170 wavpack96.mka:96000:2:1200 flac192.flac:192000:2:1200 \
            opus71.opus:48000:8:1200; do
  IFS=: read -r name rate channels seconds <<< "$spec"
  f="$work/$name"
  ff=$(median_ffmpeg "$f")
  read -r _ total _ helper _ < <(bench/helper_cpu.py "$runs" "$cli" decode "$f" --out "$work/out.wav")
  read -r _ held _ allowed < <("$budget" "$f" "$rate" "$channels" "$seconds")
  ns=$(python3 -c "print(f'{$helper * 1e9 / ($rate * $channels * $seconds):.1f}')")
  printf '%-14s %13s %6s %6s %4s %9s %9s %10s %8s %8s\n' "$name" "$(stat -c %s "$f")" \
    "$((held / 1000000))" "$rate" "$channels" "$ff" "$total" "$helper" "$ns" "$allowed"
  rm -f "$work/out.wav"
done
uptime
