#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, fetches the
# dependency sources into third_party/ (ignored) and creates the Wine prefix.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
src=$top/third_party

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686  # the x86 build
  mingw-w64-tools libwine-dev libz-mingw-w64-dev
  wine wine64 wine32:i386 xvfb xauth x11-utils imagemagick
  cmake ninja-build googletest dpkg-dev curl python3
  # the setup program (makensis), a CJK font that Wine finds through fontconfig for the
  # Chinese menu texts; for the demo xdotool (opens the tray menu), ss and pgrep (its ports)
  nsis fonts-wqy-microhei xdotool iproute2 procps
  libgnutls30 openssl  # Wine's bcrypt verifies signatures with GnuTLS; openssl signs releases
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

enable_deb_src() {
  # Turn the existing entries into deb + deb-src; never write a host name of our own.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'deb.debian.org\|debian' "$f" || continue
    if grep -q '^Types: deb$' "$f"; then
      sudo_ sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
      changed=1
    fi
  done
  if [ -f /etc/apt/sources.list ]; then
    if grep -q '^deb ' /etc/apt/sources.list && ! grep -q '^deb-src ' /etc/apt/sources.list; then
      sudo_ sh -c "grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >> /etc/apt/sources.list"
      changed=1
    fi
  fi
}

changed=0
# 32-bit Wine comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_ dpkg --add-architecture i386
  changed=1
fi
need_sources=0
[ -d "$src/civetweb" ] && [ -d "$src/zlib" ] || need_sources=1
if [ ${#missing[@]} -gt 0 ] || [ $need_sources -eq 1 ]; then
  enable_deb_src
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#missing[@]} -gt 0 ] || [ $changed -eq 1 ]; then
    sudo_ apt-get update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# Dependency sources, unpacked under third_party/<name> (a stable folder name).
fetch_source() {
  local name=$1 pkg=$2
  [ -d "$src/$name" ] && return 0
  mkdir -p "$src/dl.$name"
  (
    cd "$src/dl.$name"
    if ! apt-get source --download-only "$pkg" >/dev/null 2>&1; then
      # The newest version can be missing on a mirror: take one apt lists as available.
      local v
      for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}'); do
        apt-get source --download-only "$pkg=$v" >/dev/null 2>&1 && break
      done
    fi
    local dsc
    dsc=$(ls ./*.dsc | head -n 1)
    dpkg-source --no-check -x "$dsc" unpacked >/dev/null
  )
  mv "$src/dl.$name/unpacked" "$src/$name"
  rm -rf "$src/dl.$name"
}
fetch_source civetweb civetweb
fetch_source zlib zlib

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

# A prefix made while only 64-bit Wine was installed has no 32-bit system folder: once wine32
# is there, the wine wrapper starts programs with the 32-bit loader and they fail with "could
# not load kernel32.dll". Every prefix of the build folders (the shared one and those that
# tests, the display runner and the demo make on first use) is checked; a stale one is
# removed, with its server, and made again by whoever uses it next (the shared one below).
for prefix in "$top"/build*/wineprefix* "$build"/wineprefix*; do
  [ -f "$prefix/system.reg" ] || continue
  [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ] && continue
  echo "setup: renewing Wine prefix $prefix (made without 32-bit Wine)"
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$prefix"
done

# The Wine prefix of this build tree.
export WINEPREFIX=$build/wineprefix
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$build"
  echo "setup: creating Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# Headless windows for tests that do not run under Xvfb (also in a prefix that a test run
# made before this script ran).
if ! grep -q '^\[Software\\\\Wine\\\\Drivers\]' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
fi
echo "setup: ready"
