#!/usr/bin/env bash
# Formats every C and C++ file of the project with the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.h' '*.cpp' '*.c' | xargs -0 -r clang-format -i
