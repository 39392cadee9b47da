#!/usr/bin/env bash
# Builds everything and runs every test under Wine. On a fresh machine it first
# runs the set-up (packages, dependency sources, Wine prefix).
# Extra arguments go to ctest, for example: scripts/test.sh -R util_test
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export BUILD_DIR=$build

"$top/scripts/setup.sh"  # quick when everything is there

cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
