#!/usr/bin/env bash
# JSON-RPC round trips per second: our peer over a pipe pair (bench_platform)
# and, in the same run, the MCP TypeScript SDK's own client and server over
# stdio. Usage: bench/jsonrpc_roundtrip.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
echo "our peer (round trips/s):"
"$build/bench/bench_platform" --benchmark_filter='BM_Peer' --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json 2>/dev/null |
  node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8")).benchmarks;
    for (const b of r.filter((b) => b.aggregate_name === "median")) console.log(`  ${b.name.padEnd(22)} ${Math.round(b.items_per_second)}`);
  '
echo "MCP SDK client and server over stdio (round trips/s):"
node bench/mcp_sdk_roundtrip.mjs 2 | node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
  for (const [k, v] of Object.entries(r)) console.log(`  ${k.padEnd(22)} ${v}`);
'
