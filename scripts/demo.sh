#!/usr/bin/env bash
# Runs the product as a user meets it: quillhost installed in build/demo, registered, and
# running under Wine on a private X server, with its icon in the notification area and its
# loopback server reachable from Linux. On a fresh machine it first runs the set-up and the
# build. Ctrl-C ends it in order: quillhost, its registration, the demo's Wine server and
# the X server; nothing is left running.
#
# The demo has a Wine prefix of its own (build/wineprefix-demo), so the shared prefix of the
# tests stays untouched and both can run at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export BUILD_DIR=$build

"$top/scripts/setup.sh" >/dev/null  # quick when everything is there
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target quillhost statlog sample_module

# The installation.
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/webpage"
cp "$build/apps/quillhost/quillhost.exe" "$demo/"
cp "$build/testing/statlog/statlog.dll" "$demo/"
cp "$build/testing/sample_module/sample_module.dll" "$demo/sample.dll"
cp "$top/demo/wardenhive.ini" "$top/demo/wardenhive.xml" "$demo/"
cp "$top/demo/webpage/offline.html" "$demo/webpage/"
# The demo's publisher key: scripts/demo-update.sh signs the new version with it, and the
# installation checks updates with its public half ([common] updatekey).
python3 "$top/scripts/sign_update.py" genkey "$build/demo-key.pem" --public-out "$build/demo-key.hex"
printf '\nupdatekey=%s\n' "$(cat "$build/demo-key.hex")" >>"$demo/wardenhive.ini"
# The update server: a loopback test server for the folder build/demo-release, empty until
# scripts/demo-update.sh puts a newer version there. The installed manifest points at it.
release=$build/demo-release
rm -rf "$release"
mkdir -p "$release"

export WINEPREFIX=$build/wineprefix-demo
export WINEDEBUG=-all
export LC_ALL=${WINE_LOCALE:-C.UTF-8}  # a UTF-8 locale lets Wine map non-ASCII file names
export WINEDLLOVERRIDES="mscoree,mshtml="
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

xvfb_pid=
host_pid=
finish() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  rm -f "$demo/update-server.port"  # ends the update server
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    wine "$demo/quillhost.exe" /UnregServer </dev/null >/dev/null 2>&1 || true
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  echo "demo: stopped"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Everything started in the background runs in a session of its own, so that Ctrl-C reaches
# only this script, which then ends them in order.
# A private X server on a free display (Xvfb picks the number and tells it on fd 3).
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$demo/display" \
  </dev/null >"$demo/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
[ -s "$demo/display" ] || { echo "demo: Xvfb did not start (see $demo/xvfb.log)" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$demo/display")

# The demo's prefix, created on first use; a persistent server with its helpers started here,
# their output on files (helpers started by quillhost would inherit its output).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "demo: creating Wine prefix $WINEPREFIX"
  setsid wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w
fi
setsid wineserver -p </dev/null >/dev/null 2>&1
setsid wine cmd /c exit </dev/null >/dev/null 2>&1

setsid python3 "$top/testing/http_server/test_http_server.py" --root "$release" \
  --port-file "$demo/update-server.port" --log "$demo/update-server.log" --max-seconds 86400 \
  </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$demo/update-server.port" ] && break; sleep 0.1; done
[ -s "$demo/update-server.port" ] || { echo "demo: the update server did not start" >&2; exit 1; }
update_url=http://127.0.0.1:$(cat "$demo/update-server.port")
sed -i "s|http://updates.wardenhive.test|$update_url|" "$demo/wardenhive.xml"

wine "$demo/quillhost.exe" /RegServer </dev/null >"$demo/regserver.log" 2>&1 ||
  { echo "demo: registration failed (exit code $?)" >&2; exit 1; }
setsid wine "$demo/quillhost.exe" </dev/null >"$demo/quillhost.log" 2>&1 &
host_pid=$!

# The port quillhost took: the first of 9090..9199 that answers with this installation's
# version (other programs may listen on some of them). Other Wine prefixes on this machine
# may run a quillhost of the same version: a port is ours when our wineserver holds it.
ours() {
  local pid
  command -v ss >/dev/null || return 0  # without ss (iproute2) every port may be ours
  pid=$(ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"
}
version='"2026.12.12.100"'
port=
for _ in $(seq 60); do
  for p in $(seq 9090 9199) 9500; do
    ours "$p" || continue
    reply=$(curl -s --max-time 1 "http://127.0.0.1:$p/CallLocal?method=core.GetFullVersion" || true)
    if [ "$reply" = "$version" ]; then port=$p; break 2; fi
  done
  kill -0 "$host_pid" 2>/dev/null || { echo "demo: quillhost ended early" >&2; exit 1; }
  sleep 0.5
done
[ -n "$port" ] || { echo "demo: quillhost did not answer" >&2; exit 1; }
sleep 2  # the notification area draws the icon
import -display "$DISPLAY" -window root "$demo/screen.png" 2>/dev/null || true

cat <<EOF

Wardenhive is running under Wine on X display $DISPLAY (Wine prefix $WINEPREFIX).

  installation   $demo
  loopback port  $port
  screenshot     $demo/screen.png   (again: import -display $DISPLAY -window root shot.png)

Try, from Linux:
  curl 'http://127.0.0.1:$port/CallLocal?method=core.GetFullVersion'
  curl 'http://127.0.0.1:$port/CallLocal?method=sample.GetInfo'
  curl 'http://127.0.0.1:$port/CallLocal?method=core.GetAsynWorkFun'
  curl 'http://127.0.0.1:$port/offline.html'

Update to a newer version (served by the update server $update_url):
  scripts/demo-update.sh

Press Ctrl-C to stop.
EOF
wait "$host_pid" || true
# An update ends quillhost after it has written and started the updater, which starts
# quillhost again: follow the new process while it answers.
while [ -f "$demo/patchwright.exe" ]; do
  echo "demo: quillhost handed over to the updater; waiting for it to come back"
  port=
  for _ in $(seq 120); do
    for p in $(seq 9090 9199) 9500; do
      ours "$p" || continue
      reply=$(curl -s --max-time 1 "http://127.0.0.1:$p/CallLocal?method=core.GetFullVersion" || true)
      [ -n "$reply" ] && { port=$p; break 2; }
    done
    sleep 0.5
  done
  [ -n "$port" ] || break
  echo "demo: quillhost is back on port $port, version $reply"
  rm -f "$demo/patchwright.exe"
  while ours "$port" && curl -s --max-time 2 "http://127.0.0.1:$port/CallLocal?method=core.GetFullVersion" \
      >/dev/null; do
    [ -f "$demo/patchwright.exe" ] && break  # another update handed over
    sleep 2
  done
done
echo "demo: quillhost ended"
