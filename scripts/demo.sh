#!/usr/bin/env bash
# Runs the product as a user meets it: quillhost installed in build/demo, registered, and
# running under Wine on a private X server, with its icon in the notification area and its
# loopback server reachable from Linux. On a fresh machine it first runs the set-up and the
# build. Ctrl-C ends it in order: quillhost, its registration, the demo's Wine server and
# the X server; nothing is left running.
#
# The demo has a Wine prefix of its own (build/wineprefix-demo), so the shared prefix of the
# tests stays untouched and both can run at once.
#
# scripts/demo.sh --setup installs with wardenhive-setup.exe instead (into C:\Program Files
# of the demo's prefix, silently); Ctrl-C then runs its uninstall section and removes it.
set -euo pipefail
use_setup=0
[ "${1:-}" = "--setup" ] && use_setup=1
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export BUILD_DIR=$build

"$top/scripts/setup.sh" >/dev/null  # quick when everything is there
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target quillhost statlog sample_module quillgate page_host
[ $use_setup -eq 0 ] || cmake --build "$build" --target wardenhive_setup

# The installation.
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/webpage"
cp "$build/apps/quillhost/quillhost.exe" "$demo/"
cp "$build/testing/statlog/statlog.dll" "$demo/"
cp "$build/apps/quillgate/quillgate.dll" "$demo/"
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
installed="$WINEPREFIX/drive_c/Program Files/Wardenhive"  # where the setup installs (--setup)

# The TCP ports that programs of the demo's prefix listen on: their sockets belong to the
# prefix's wineserver, whose folder is named for the prefix's device and inode. (Other
# prefixes on this machine may run a quillhost with the same version.)
prefix_ports() {
  local id pid
  id=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for pid in $(pgrep -x wineserver64) $(pgrep -x wineserver); do
    case $(readlink "/proc/$pid/cwd" 2>/dev/null) in
      */"$id") ss -Hltnp | grep "pid=$pid," | awk '{print $4}' | sed 's/.*://' || true ;;
    esac
  done
  return 0
}
finish() {
  trap - INT TERM HUP EXIT
  # Output piped into a pager or tee that Ctrl-C ended, or a closed terminal, must not stop
  # the clean-up half way: writes may fail from here on.
  trap '' PIPE
  set +e
  echo
  echo "demo: stopping"
  rm -f "$demo/update-server.port"  # ends the update server
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    if [ $use_setup -eq 1 ]; then  # what the setup added goes again
      # (run in the folder: a quoted path would swallow the section name)
      (cd "$installed" && wine rundll32.exe advpack.dll,LaunchINFSection wardenhive.inf,DefaultUninstall \
        </dev/null >/dev/null 2>&1) || true
    else
      wine regsvr32 /u /s "$demo/quillgate.dll" </dev/null >/dev/null 2>&1 || true
      wine "$demo/quillhost.exe" /UnregServer </dev/null >/dev/null 2>&1 || true
    fi
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    [ $use_setup -eq 0 ] || rm -rf "$installed"
  fi
  echo "demo: stopped"
}
trap finish EXIT
trap 'exit 130' INT TERM
trap 'exit 129' HUP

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
"$top/scripts/wine-cjk-font.sh"  # the Chinese menu texts

setsid python3 "$top/testing/http_server/test_http_server.py" --root "$release" \
  --port-file "$demo/update-server.port" --log "$demo/update-server.log" --max-seconds 86400 \
  </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$demo/update-server.port" ] && break; sleep 0.1; done
[ -s "$demo/update-server.port" ] || { echo "demo: the update server did not start" >&2; exit 1; }
update_url=http://127.0.0.1:$(cat "$demo/update-server.port")
sed -i "s|http://updates.wardenhive.test|$update_url|" "$demo/wardenhive.xml"

if [ $use_setup -eq 1 ]; then
  # As a user installs: the setup registers and starts quillhost. The demo's telemetry
  # recorder and sample module go in beside it.
  wine "$build/installer/wardenhive-setup.exe" /S </dev/null >"$demo/setup.log" 2>&1 ||
    { echo "demo: the setup failed (exit code $?)" >&2; exit 1; }
  cp "$demo/statlog.dll" "$demo/sample.dll" "$installed/"
  demo=$installed
else
  wine "$demo/quillhost.exe" /RegServer </dev/null >"$demo/regserver.log" 2>&1 ||
    { echo "demo: registration failed (exit code $?)" >&2; exit 1; }
  setsid wine "$demo/quillhost.exe" </dev/null >"$demo/quillhost.log" 2>&1 &
  host_pid=$!
fi

# The port quillhost took: the first of 9090..9199 that serves this installation's own
# token file (other programs, other demos among them, may listen on some of them).
token="demo-$$-$RANDOM"
printf '%s' "$token" >"$demo/webpage/instance.txt"
port=
for _ in $(seq 60); do
  for p in $(seq 9090 9199) 9500; do
    reply=$(curl -s --max-time 1 "http://127.0.0.1:$p/instance.txt" || true)
    if [ "$reply" = "$token" ]; then port=$p; break 2; fi
  done
  [ -z "$host_pid" ] || kill -0 "$host_pid" 2>/dev/null ||
    { echo "demo: quillhost ended early" >&2; exit 1; }
  sleep 0.5
done
[ -n "$port" ] || { echo "demo: quillhost did not answer" >&2; exit 1; }
sleep 2  # the notification area draws the icon
import -display "$DISPLAY" -window root "$build/demo/screen.png" 2>/dev/null || true
# The tray menu, opened as a user does: a right click on the icon in Wine's tray window.
tray=$(xdotool search --name 'Wine System Tray' 2>/dev/null | head -n 1 || true)
if [ -n "$tray" ]; then
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  xdotool mousemove $((X + 10)) $((Y + 10)) click 3
  sleep 1
  import -display "$DISPLAY" -window root "$build/demo/menu.png" 2>/dev/null || true
  xdotool key Escape
fi

# A page session: the browser control registered, and the demo page played by the test
# browser (page_host.exe, the platform's JScript engine) against the running quillhost.
wine regsvr32 /s "$demo/quillgate.dll" </dev/null >"$demo/regsvr32.log" 2>&1 ||
  { echo "demo: registering quillgate.dll failed" >&2; exit 1; }
cp "$top/demo/pages/demo_page.js" "$demo/"
wine "$build/testing/page_host/page_host.exe" "$(winepath -w "$demo/page.log")" \
  "$(winepath -w "$demo/demo_page.js")" \
  --domain www.wardenhive.test </dev/null >/dev/null 2>&1 || true
echo
echo "A page on www.wardenhive.test drove the control (page -> quillgate -> quillhost -> module -> events):"
sed 's/^/  /' "$demo/page.log"

cat <<EOF

Wardenhive is running under Wine on X display $DISPLAY (Wine prefix $WINEPREFIX).

  installation   $demo
  loopback port  $port
  screenshots    $build/demo/screen.png, $build/demo/menu.png (the open tray menu)
                 (again: import -display $DISPLAY -window root shot.png)

Try, from Linux:
  curl 'http://127.0.0.1:$port/CallLocal?method=core.GetFullVersion'
  curl 'http://127.0.0.1:$port/CallLocal?method=sample.GetInfo'
  curl 'http://127.0.0.1:$port/CallLocal?method=core.GetAsynWorkFun'
  curl 'http://127.0.0.1:$port/offline.html'

Update to a newer version (served by the update server $update_url):
  scripts/demo-update.sh

Press Ctrl-C to stop.
EOF
if [ -n "$host_pid" ]; then
  wait "$host_pid" || true
else  # started by the setup: it runs while its port answers
  while prefix_ports | grep -x "$port" >/dev/null; do sleep 2; done
fi
# An update ends quillhost after it has written and started the updater, which starts
# quillhost again: follow the new process while it answers.
while [ -f "$demo/patchwright.exe" ]; do
  echo "demo: quillhost handed over to the updater; waiting for it to come back"
  port=
  for _ in $(seq 120); do
    for p in $(prefix_ports); do
      reply=$(curl -s --max-time 1 "http://127.0.0.1:$p/CallLocal?method=core.GetFullVersion" || true)
      [ -n "$reply" ] && { port=$p; break 2; }
    done
    sleep 0.5
  done
  [ -n "$port" ] || break
  echo "demo: quillhost is back on port $port, version $reply"
  rm -f "$demo/patchwright.exe"
  while prefix_ports | grep -x "$port" >/dev/null &&
      curl -s --max-time 2 "http://127.0.0.1:$port/CallLocal?method=core.GetFullVersion" >/dev/null; do
    [ -f "$demo/patchwright.exe" ] && break  # another update handed over
    sleep 2
  done
done
echo "demo: quillhost ended"
