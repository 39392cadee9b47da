#!/usr/bin/env bash
# Builds everything and runs every test under Wine, for 64-bit Windows in build/ and for
# 32-bit Windows in build-x86/ (each build folder has its own Wine prefixes). On a fresh
# machine it first runs the set-up (packages, dependency sources, Wine prefixes).
# QUILL_ARCH=x64 or QUILL_ARCH=x86 runs one architecture only (default: both).
# Extra arguments go to ctest, for example: scripts/test.sh -R util_test
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${QUILL_ARCH:-all}
case $arch in all | x64 | x86) ;; *) echo "test: QUILL_ARCH is x64, x86 or all" >&2; exit 2 ;; esac

abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
build64=$(abs "${BUILD_DIR:-$top/build}")
build86=$(abs "${BUILD_DIR_X86:-$top/build-x86}")

run_suite() {  # name, build folder, toolchain file, extra cmake options...
  local name=$1 build=$2 toolchain=$3
  shift 3
  echo "test: $name in $build"
  BUILD_DIR=$build "$top/scripts/setup.sh"  # quick when everything is there
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" >/dev/null
  cmake --build "$build"
  (cd "$build" && BUILD_DIR=$build ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}")
}

ctest_args=("$@")
rc=0
if [ "$arch" != x86 ]; then
  run_suite x64 "$build64" "$top/cmake/mingw-w64-x86_64.cmake" || rc=1
fi
if [ "$arch" != x64 ]; then
  # The x86 suite also pairs its programs with those of the x64 build (cross_bitness_test);
  # without an x64 build that test is left out.
  x64_build=
  [ -f "$build64/apps/quillhost/quillhost.exe" ] && x64_build=$build64
  run_suite x86 "$build86" "$top/cmake/mingw-w64-i686.cmake" -DQUILL_X64_BUILD="$x64_build" ||
    rc=1
fi
exit $rc
