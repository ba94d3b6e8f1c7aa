#!/usr/bin/env bash
# Whole-process time of the built-in agent from its start to the answer of
# `initialize` (the agent then sees the end of its input and exits).
# Usage: bench/agent_startup.sh [bin-dir]   (default: build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup installs it)" >&2; exit 1; }

input=$(mktemp)
results=$(mktemp)
trap 'rm -f "$input" "$results"' EXIT
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}' >"$input"
export TESSARY_ROUTE_API_KEY=bench
# Through the shell (whose own start hyperfine subtracts), for the redirect.
hyperfine --warmup 20 --runs 300 --export-json "$results" "$bin/tessary-agent < $input"
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results;
  // CPU time (user + system) stays meaningful on a busy machine.
  for (const b of r)
    console.log(`median ${(b.median * 1000).toFixed(2)} ms, cpu ${((b.user + b.system) * 1000).toFixed(2)} ms  ${b.command}`);
' "$results"
