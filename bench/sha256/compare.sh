#!/usr/bin/env bash
# Hashes the same 400 MB file with `sha256_file` and with
# `openssl dgst -sha256`, alternately, and compares the medians of their CPU
# time (user + system). The target: at most 1.1 times OpenSSL's.
#
#   bench/sha256/compare.sh [build-dir] [runs]      (defaults: build, 9)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-9}
tool="$build/bench/sha256_file_bench"
[ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/blob"
head -c 400000000 /dev/urandom > "$file"

ours=$("$tool" "$file" | cut -d' ' -f1)
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "compare: the digests differ: $ours $theirs" >&2; exit 1; }
echo "digest $ours"

/usr/bin/python3 bench/cpu_time.py "$runs" \
    sha256_file "$tool $file" \
    openssl "openssl dgst -sha256 $file"
