#!/usr/bin/env bash
# Set-up, build, then every test (unit, integration, interop); then the unit
# tests of the libraries that read outside input, and the fuzz corpora, once
# more under AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/).
#
#   scripts/test.sh [ctest arguments]
#   scripts/test.sh --sanitize [ctest arguments]   the whole suite, sanitized only
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
if [ "${1:-}" = --sanitize ]; then
  shift
  exec ./scripts/test-sanitize "$@"
fi
./scripts/build
build_dir=${TP_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
./scripts/test-sanitize --parsers
