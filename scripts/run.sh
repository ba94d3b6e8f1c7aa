#!/usr/bin/env bash
# Set-up, build, then the demonstration job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
./scripts/build
build_dir=${TP_BUILD_DIR:-build}
"$build_dir/bin/tessary-demo"
