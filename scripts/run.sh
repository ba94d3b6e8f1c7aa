#!/usr/bin/env bash
# Set-up, build, then the demonstration job: the event library's signed
# note, then a channel conversation between two fresh identities on a dev
# relay of its own (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
./scripts/build
build_dir=${TP_BUILD_DIR:-build}
"$build_dir/bin/tessary-demo"
TP_BUILD_DIR="$build_dir" ./scripts/demo.sh
