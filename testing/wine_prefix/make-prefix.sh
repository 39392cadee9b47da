#!/usr/bin/env bash
# Creates a Wine prefix of its own for tests that need a clean machine or another ANSI code
# page (the locale its wineserver starts with decides the code page): headless windows
# (the null graphics driver), nothing else. Does nothing when the prefix exists.
# usage: make-prefix.sh PREFIX_DIR [LOCALE]
set -eu
export WINEPREFIX=$1
export LC_ALL=${2:-C.UTF-8}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
[ -f "$WINEPREFIX/system.reg" ] && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
[ -f "$WINEPREFIX/system.reg" ] && exit 0
wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 9>&-
# Stop this server: the tests start a persistent one with their own locale.
wineserver -k 9>&- || true
wineserver -w 9>&- || true
[ -f "$WINEPREFIX/system.reg" ]
