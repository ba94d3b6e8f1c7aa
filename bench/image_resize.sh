#!/usr/bin/env bash
# The image tool's resize of a 4000x3000 JPEG to 1568 pixels on the longest
# edge (decode, Lanczos resize, JPEG encode) beside ImageMagick's
# `convert -filter Lanczos -resize` on the same file, in one run.
# Usage: bench/image_resize.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
photo=/tmp/tp-bench-photo-4000x3000.jpg
[ -f "$photo" ] || convert -size 4000x3000 gradient:red-blue -attenuate 0.3 +noise Gaussian -quality 90 "$photo"
out=$(mktemp --suffix .jpg)
trap 'rm -f "$out"' EXIT
TP_BENCH_IMAGE=$photo "$build/bench/bench_tessary_pruv_dev_mcp" --benchmark_filter=PreparePhoto
hyperfine -N --warmup 2 --runs 10 "convert $photo -filter Lanczos -resize 1568x1568 -quality 85 $out"
