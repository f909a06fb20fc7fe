#!/usr/bin/env bash
# Downloads the same 100 MB body from the local HTTPS server of the tests
# through `ModelStore::install` (which hashes every piece as it writes it)
# and with `curl -o f URL && openssl dgst -sha256 f` (the same work done by
# the usual tools), alternately, and compares the medians of their CPU time
# (user + system; the server's time is not counted). The target: at most
# 1.2 times the tools'.
#
#   bench/download/compare.sh [build-dir] [runs]     (defaults: build, 9)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-9}
tool="$build/bench/install_file_bench"
[ -x "$tool" ] || { echo "compare: build $tool first" >&2; exit 1; }
command -v curl >/dev/null || { echo "compare: curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
head -c 100000000 /dev/urandom > "$work/body"
size=$(stat -c %s "$work/body")
digest=$(openssl dgst -sha256 -r "$work/body" | cut -d' ' -f1)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
: > "$work/blob"
mkfifo "$work/port"
/usr/bin/python3 tests/support/https_server.py "$work/cert.pem" "$work/key.pem" \
    "$work/blob" "$work/requests.log" 3600 "body=$work/body" > "$work/port" &
server_pid=$!
read -r port < "$work/port"
url="https://127.0.0.1:$port/files/body"

"$tool" "$url" "$size" "$digest" "$work/cert.pem" "$work/store" >/dev/null
echo "body $size bytes, digest $digest"

/usr/bin/python3 bench/cpu_time.py "$runs" \
    install "$tool $url $size $digest $work/cert.pem $work/store" \
    curl "curl -s --noproxy '*' --cacert $work/cert.pem -o $work/curl-body $url && openssl dgst -sha256 $work/curl-body"
