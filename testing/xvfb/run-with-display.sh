#!/usr/bin/env bash
# Runs a Windows program under Wine with an X display, for tests that need a real window
# station (the notification area). The program gets a private Xvfb on a free display number
# and a Wine prefix of its own, build/wineprefix-display, whose windows go to that display:
# the build tree's shared prefix uses the null graphics driver for headless tests. The prefix
# is created on first use. Its wineserver does not outlive the program, since the display
# goes with it. Exit code: the program's.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export WINEPREFIX=$build/wineprefix-display
export WINEDEBUG=-all
export LC_ALL=${WINE_LOCALE:-C.UTF-8}  # a UTF-8 locale lets Wine map non-ASCII file names
# No download prompts; a crashing program ends at once (no debugger waiting for input).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

if [ "${1:-}" != "--inside-display" ]; then
  mkdir -p "$build"
  # One program at a time in this prefix; xvfb-run -a picks a free display number.
  exec 9>"$build/wineprefix-display.lock"
  flock 9
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inside-display "$@" 9>&-
fi
shift

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
# A server that lingers a moment after the last program, with the prefix's helpers started
# here: started by the program below they would keep a reader of its output waiting.
wineserver -p2 </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
wine "$@"
rc=$?
wineserver -w
exit $rc
