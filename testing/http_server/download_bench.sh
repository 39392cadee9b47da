#!/usr/bin/env bash
# Fetches a 64 MiB file from the loopback test server twice: with curl on Linux and
# with download_bench.exe (10 ranges) under Wine; prints both throughputs and the ratio.
#   BUILD_DIR=/path/to/build [RANGES=10] testing/http_server/download_bench.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
work=$(mktemp -d)
trap 'rm -f "$work/port"; sleep 0.3; rm -rf "$work"' EXIT
mkdir -p "$work/root"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"

/usr/bin/python3 "$top/testing/http_server/test_http_server.py" --root "$work/root" \
  --port-file "$work/port" --log "$work/requests.log" &
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/big.bin"

curl_rate=$(curl -s -o "$work/curl.bin" -w '%{speed_download}' "$url")
cmp -s "$work/curl.bin" "$work/root/big.bin" || { echo "curl copy differs" >&2; exit 1; }
curl_mib=$(python3 -c "print(f'{$curl_rate / 1048576:.1f}')")
echo "curl: $curl_mib MiB/s"

target=$(BUILD_DIR=$build "$top/scripts/wine-run" winepath -w "$work/bench.bin" 2>/dev/null)
line=$(BUILD_DIR=$build "$top/scripts/wine-run" "$build/update/download_bench.exe" "$url" "$target" "${RANGES:-10}" </dev/null 2>&1 | tr -d '\r')
echo "$line"
cmp -s "$work/bench.bin" "$work/root/big.bin" || { echo "downloaded copy differs" >&2; exit 1; }
bench_mib=$(echo "$line" | sed -n 's/.* \([0-9.]*\) MiB\/s$/\1/p')
python3 -c "print(f'ratio download_bench / curl: {$bench_mib / $curl_mib:.2f}')"
