#!/usr/bin/env bash
# Fetches a file of SIZE_MIB MiB (default 64) from one loopback test server in four ways,
# RUNS times each (default 5), and prints the median throughput of each:
#   raw   one plain GET under Wine, Winsock recv of 64 KiB at a time (the limit)
#   raw+file  the same, each block written to a file as it comes (the limit for a client
#         that stores the file)
#   task  the segmented download (RANGES ranges, default 10) under Wine
#   curl  curl on Linux
# and the bytes the server sent for each task download beside the file's size.
# SERVER=nginx serves the file with nginx (installed separately) instead of the test server:
# how fast one plain socket can read depends much on how the server sends.
#   BUILD_DIR=/path/to/build [RANGES=10] [RUNS=5] [SIZE_MIB=64] [SERVER=test|nginx] \
#     testing/http_server/download_bench.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
runs=${RUNS:-5}
server=${SERVER:-test}
case $server in test | nginx) ;; *) echo "bench: SERVER is test or nginx" >&2; exit 2 ;; esac
if [ "$server" = nginx ] && ! command -v nginx >/dev/null; then
  echo "bench: SERVER=nginx needs nginx (apt-get install nginx-light)" >&2
  exit 2
fi
work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the file as another user
end_servers() {
  rm -f "$work/port"
  [ -s "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  sleep 0.3
  rm -rf "$work"
}
trap end_servers EXIT
mkdir -p "$work/root"
size=$((${SIZE_MIB:-64} * 1024 * 1024))
head -c $size /dev/urandom > "$work/root/big.bin"
sync

if [ "$server" = test ]; then
  /usr/bin/python3 "$top/testing/http_server/test_http_server.py" --root "$work/root" \
    --port-file "$work/port" --log "$work/requests.log" &
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
else
  # Its own configuration and files in the work folder; one number per answer in its log:
  # the bytes it sent (status line, headers and body).
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 256; }
http {
  log_format sent '\$bytes_sent';
  access_log $work/sent.log sent;
  client_body_temp_path $work/nginx-temp;
  sendfile on;
  tcp_nodelay on;
  server { listen 127.0.0.1:$port; root $work/root; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err"
  for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
fi
url="http://127.0.0.1:$port/big.bin"

wine_run() { BUILD_DIR=$build "$top/scripts/wine-run" "$@" </dev/null 2>&1 | tr -d '\r'; }
rate_of() { sed -n 's/.* \([0-9.]*\) MiB\/s$/\1/p'; }
if [ "$server" = nginx ]; then
  sent() { awk '{ n += $1 } END { print n + 0 }' "$work/sent.log" 2>/dev/null; }
else
  sent() { curl -s "http://127.0.0.1:$port/.bytes-sent"; }
fi
# Each measurement starts with no dirty pages left by the one before: the kernel writing
# them back meanwhile takes a core (and the disk) from whatever runs next.
settle() { sync; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

target=$(wine_run winepath -w "$work/bench.bin")
: > "$work/raw"; : > "$work/rawfile"; : > "$work/task"; : > "$work/curl"; : > "$work/wire"
for run in $(seq "$runs"); do
  settle
  line=$(wine_run "$build/update/download_bench.exe" raw "$url")
  echo "run $run $line"
  echo "$line" | rate_of >> "$work/raw"

  settle
  line=$(wine_run "$build/update/download_bench.exe" raw "$url" "$target")
  echo "run $run $line"
  cmp -s "$work/bench.bin" "$work/root/big.bin" || { echo "raw+file copy differs" >&2; exit 1; }
  echo "$line" | rate_of >> "$work/rawfile"
  rm -f "$work/bench.bin"

  settle
  before=$(sent)
  line=$(wine_run "$build/update/download_bench.exe" task "$url" "$target" "${RANGES:-10}")
  after=$(sent)
  echo "run $run $line, $((after - before)) bytes sent"
  cmp -s "$work/bench.bin" "$work/root/big.bin" || { echo "downloaded copy differs" >&2; exit 1; }
  echo "$line" | rate_of >> "$work/task"
  echo $((after - before)) >> "$work/wire"
  rm -f "$work/bench.bin"

  settle
  curl_rate=$(curl -s -o "$work/curl.bin" -w '%{speed_download}' "$url")
  cmp -s "$work/curl.bin" "$work/root/big.bin" || { echo "curl copy differs" >&2; exit 1; }
  python3 -c "print(f'{$curl_rate / 1048576:.1f}')" >> "$work/curl"
  echo "run $run curl: $(tail -1 "$work/curl") MiB/s"
done

raw=$(median < "$work/raw"); rawfile=$(median < "$work/rawfile")
task=$(median < "$work/task"); curl=$(median < "$work/curl"); wire=$(median < "$work/wire")
echo "median of $runs on one server ($server), $size bytes, ${RANGES:-10} ranges:"
echo "  raw Winsock 64 KiB reads under Wine: $raw MiB/s (the limit)"
echo "  the same, written to a file:         $rawfile MiB/s"
echo "  download task under Wine:            $task MiB/s"
echo "  curl on Linux:                       $curl MiB/s"
python3 -c "print(f'  task / raw: {$task / $raw:.2f}   task / raw+file: {$task / $rawfile:.2f}   task / curl: {$task / $curl:.2f}')"
python3 -c "print(f'  bytes sent for one task download: $wire = {$wire / $size:.3f} x the file')"
