#!/usr/bin/env bash
# Times writing and reading a 17.9-megapixel photograph as PNG: the fast
# writer and reader against libpng, libspng and libvips, best of RUNS, and
# the file sizes. Usage: bench/png_parts.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

photo=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
convert "$photo" "$scratch/big.png"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tonejolt_png_parts >/dev/null
./build/tonejolt_png_parts "$scratch/big.png" "$runs" "$scratch"
if command -v hyperfine >/dev/null && command -v vips >/dev/null; then
  # libvips's command line, start-up included, for scale.
  hyperfine -N -w 1 -r "$runs" "vips copy $scratch/big.png $scratch/copy.v" 2>&1 |
    grep -E 'Time|copy' || true
fi
