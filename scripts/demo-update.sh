#!/usr/bin/env bash
# Shows an update in the running demo (start scripts/demo.sh first, in another terminal):
# puts version 101 into the folder of the demo's update server, asks the running quillhost
# to update through the COM client that the tests use (as the browser control would), and
# follows the update: progress, the hand-over to the updater, and quillhost coming back
# with the new version and the new page.
#
# Version 101 changes quillhost.exe (this build with a release tag appended, so its CRC
# differs), brings a new page archive webpage.dat and a new file of the sample module, and
# keeps sample.dll.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
demo=$build/demo
release=$build/demo-release
[ -s "$demo/update-server.port" ] && [ -d "$release" ] ||
  { echo "demo-update: the demo is not running: start scripts/demo.sh first" >&2; exit 1; }
cmake --build "$build" --target quillhost core_client >/dev/null

export WINEPREFIX=$build/wineprefix-demo
export WINEDEBUG=-all
export LC_ALL=${WINE_LOCALE:-C.UTF-8}
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=:$(head -n 1 "$demo/display")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

# A port is the demo's when the demo's wineserver holds its socket (other Wine prefixes on
# this machine may run a quillhost too).
ours() {
  local pid
  command -v ss >/dev/null || return 0  # without ss (iproute2) every port may be ours
  pid=$(ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"
}
# "PORT VERSION" of the demo's quillhost, if one answers.
find_quillhost() {
  local p reply
  for p in $(seq 9090 9199) 9500; do
    ours "$p" || continue
    reply=$(curl -s --max-time 1 "http://127.0.0.1:$p/CallLocal?method=core.GetFullVersion" || true)
    [ -n "$reply" ] && { echo "$p $reply"; return 0; }
  done
  return 1
}

read -r port before < <(find_quillhost) ||
  { echo "demo-update: the demo's quillhost does not answer" >&2; exit 1; }
echo "demo-update: quillhost answers on port $port with version $before"

# Version 101 on the update server.
find "$release" -mindepth 1 -delete
cp "$build/apps/quillhost/quillhost.exe" "$release/quillhost.exe"
printf 'release 101' >>"$release/quillhost.exe"
cp "$demo/sample.dll" "$release/sample.dll"
printf 'data that came with version 101\n' >"$release/sample.dat"
python3 - "$top/demo/webpage/offline.html" "$release/webpage.dat" <<'PY'
import sys, zipfile
page = open(sys.argv[1], encoding="utf-8").read().replace(
    "<h1>Wardenhive</h1>", "<h1>Wardenhive</h1>\n<p><b>Updated to version 101.</b></p>")
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("offline.html", page)
PY
# Signed with the demo's publisher key (made by scripts/demo.sh), which the installation
# checks: the server adds the files' SHA-256 to the manifest and answers its signature.
cat >"$release/release.json" <<JSON
{"signing_key": "$build/demo-key.pem",
 "date": "2026.12.13", "version": "101", "domains": ["www.wardenhive.test", "127.0.0.1"],
 "modules": [{"name": "internal_dat", "files": ["wardenhive.xml"]},
             {"name": "core", "files": ["quillhost.exe", "webpage.dat"]},
             {"name": "sample", "files": ["sample.dll", "sample.dat"]}]}
JSON
echo "demo-update: version 101, signed with $build/demo-key.pem, is on the update server http://127.0.0.1:$(cat "$demo/update-server.port")/"

# The update, asked for as a page would: Update() on CoreServer, with an event sink.
log=$demo/update-client.log
hold=$demo/update-client.hold
rm -f "$log" "$hold"
setsid wine "$build/testing/core_client/core_client.exe" "Z:$log" --find --advise --update \
  --hold-file "Z:$hold" --timeout 180000 </dev/null >/dev/null 2>&1 &
outcome=
shown=0
for _ in $(seq 1800); do
  if [ -f "$log" ]; then
    mapfile -t lines <"$log"
    for line in "${lines[@]:$shown}"; do
      case $line in
        "connect 0x"[!0]*) outcome="no connection ($line)" ;;
        "event core update 8 "*) echo "demo-update: progress ${line##* }%" ;;
        "event core update 3 "*) echo "demo-update: files downloaded; quillhost hands over to patchwright"; outcome=handover ;;
        "event core update 4 "*) outcome="nothing new to install" ;;
        "event core update 7 "*) outcome="the update failed (${line##* })" ;;
      esac
    done
    shown=${#lines[@]}
  fi
  [ -n "$outcome" ] && break
  sleep 0.1
done
touch "$hold"  # lets the client go
[ "$outcome" = handover ] || { echo "demo-update: ${outcome:-no answer from quillhost}" >&2; exit 1; }

for _ in $(seq 240); do
  if read -r port after < <(find_quillhost) && [ "$after" != "$before" ]; then
    echo "demo-update: quillhost is back on port $port: version $before -> $after"
    echo "demo-update: its page now says: $(curl -s "http://127.0.0.1:$port/offline.html" | grep -o 'Updated to version [0-9]*')"
    echo "  curl 'http://127.0.0.1:$port/CallLocal?method=core.GetFullVersion'"
    exit 0
  fi
  sleep 0.5
done
echo "demo-update: quillhost did not come back with a new version" >&2
exit 1
