#!/usr/bin/env bash
# Whole-process time of the command-line client: `tessary --help` and a
# `feed get` against the dev relay on a free loopback port.
# Usage: bench/cli_startup.sh [bin-dir]   (default: build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup installs it)" >&2; exit 1; }

. bench/dev_relay.sh

key=$(openssl rand -hex 32)  # a throwaway identity
export TESSARY_PRUV_RELAY_URL=http://127.0.0.1:$port TESSARY_PRUV_PRIVATE_KEY=$key
results=$(mktemp)
cleanup+=("$results")
hyperfine -N --warmup 10 --runs 200 --export-json "$results" "$bin/tessary --help" "$bin/tessary feed get"
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results;
  for (const b of r) console.log(`median ${(b.median * 1000).toFixed(2)} ms  ${b.command}`);
' "$results"
