#!/usr/bin/env bash
# Set-up, build, then every test (unit, integration, interop).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
./scripts/build
build_dir=${TP_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
