#!/usr/bin/env bash
# Set-up, build and install, then the main job: the road of one mention
# (scripts/road.sh) from the installed bin folder: a person asks the built-in
# agent a question in a channel and the agent, driven by the harness, answers
# in the thread. Before it, the shorter demonstration of the event library
# and the command-line client (tessary-demo, scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
./scripts/build
build_dir=${TP_BUILD_DIR:-build}
cmake --install "$build_dir" --prefix "$build_dir/install" >/dev/null
"$build_dir/bin/tessary-demo"
TP_BUILD_DIR="$build_dir" ./scripts/demo.sh
TP_ROAD_BIN="$build_dir/install/bin" ./scripts/road.sh
