#!/usr/bin/env bash
# Whole-process time of the command-line client: `tessary --help` and a
# `feed get` against the dev relay on a free loopback port.
# Usage: bench/cli_startup.sh [bin-dir]   (default: build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup installs it)" >&2; exit 1; }

log=$(mktemp)
node tests/support/relay/relay.mjs --port 0 >"$log" 2>&1 &
relay=$!
trap 'kill $relay 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening port=\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "${port:-}" ] || { echo "dev relay did not start" >&2; cat "$log" >&2; exit 1; }

key=$(openssl rand -hex 32)  # a throwaway identity
export TESSARY_PRUV_RELAY_URL=http://127.0.0.1:$port TESSARY_PRUV_PRIVATE_KEY=$key
results=$(mktemp)
trap 'kill $relay 2>/dev/null; rm -f "$log" "$results"' EXIT
hyperfine -N --warmup 10 --runs 200 --export-json "$results" "$bin/tessary --help" "$bin/tessary feed get"
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results;
  for (const b of r) console.log(`median ${(b.median * 1000).toFixed(2)} ms  ${b.command}`);
' "$results"
