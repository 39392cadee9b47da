#!/usr/bin/env bash
# ExtractArchive (extract_bench.exe under Wine) beside Linux unzip on the same 50 MiB
# archive: 2,000 small files of 2 to 20 KiB and three large files, deflated.
# Run after scripts/test.sh built the tree: apps/patchwright/extract_bench.sh [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
rounds=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/bench.zip" <<'PY'
import os, random, sys, zipfile
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9)))
         for _ in range(4000)]
def text(size):
    out = bytearray()
    while len(out) < size:
        out += random.choice(words) + b" "
    return bytes(out[:size])
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(2000):
        z.writestr("pages/section%02d/page%04d.html" % (i % 40, i), text(random.randint(2048, 20480)))
    for i in range(3):
        mib = 1024 * 1024
        z.writestr("media/large%d.bin" % i, text(5 * mib) + os.urandom(10 * mib))
PY
unpacked=$(unzip -l "$work/bench.zip" | tail -n 1 | awk '{print $1}')
echo "archive: $(du -m "$work/bench.zip" | cut -f1) MiB, $((unpacked / 1048576)) MiB unpacked, $(unzip -l "$work/bench.zip" | tail -n 1 | awk '{print $2}') files"

"$top/scripts/wine-run" "$build/apps/patchwright/extract_bench.exe" "Z:$work/bench.zip" \
  "Z:$work/out-wine" "$rounds" </dev/null 2>&1 | tr -d '\r'
for round in $(seq "$rounds"); do
  rm -rf "$work/out-unzip"
  start=$(date +%s.%N)
  unzip -q -o "$work/bench.zip" -d "$work/out-unzip"
  end=$(date +%s.%N)
  python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); m=int(sys.argv[3])/1048576; print('unzip (Linux) round %s: %.1f MiB unpacked in %.3f s, %.1f MiB/s' % (sys.argv[4], m, s, m/s))" "$start" "$end" "$unpacked" "$round"
done
