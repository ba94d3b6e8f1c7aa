#!/usr/bin/env bash
# Cost of a long listing: `tessary channels list --limit N` over N stored
# channels (walked in pages of 500 on one connection) for growing N. Prints
# the CPU time (user + system) and peak memory of each size, median of
# RUNS runs, and the CPU per event between the two largest sizes.
# Usage: bench/cli_listing.sh [bin-dir] [sizes...]   (default: build/bin 1000 10000 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
shift || true
sizes=("${@:-1000 10000 100000}")
read -r -a sizes <<<"${sizes[*]}"
runs=${RUNS:-5}

. bench/dev_relay.sh
url=http://127.0.0.1:$port
export TESSARY_PRUV_RELAY_URL=$url TESSARY_PRUV_PRIVATE_KEY=$(openssl rand -hex 32)

prev_n=0 prev_cpu=0
for n in "${sizes[@]}"; do
  curl -sS -X POST "$url/admin/reset" >/dev/null
  curl -sS -X POST "$url/admin/events" -H 'content-type: application/json' --data-binary \
    "{\"count\":$n,\"kind\":39000,\"sign\":false,\"step\":1,\"content\":\"\",\"tags\":[[\"d\",\"channel-{i}\"],[\"name\",\"channel number {i}\"],[\"about\",\"a channel made for the listing benchmark, number {i}\"],[\"public\"]]}" >/dev/null
  cpus=() mems=()
  for _ in $(seq "$runs"); do
    out=$( { /usr/bin/time -f '%U %S %M' "$bin/tessary" channels list --limit "$n" >/dev/null; } 2>&1 | tail -1)
    read -r user sys mem <<<"$out"
    cpus+=("$(echo "$user + $sys" | bc)") mems+=("$mem")
  done
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  mem=$(printf '%s\n' "${mems[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  echo "events $n: cpu ${cpu} s, peak memory ${mem} KiB"
  if [ "$prev_n" -gt 0 ]; then
    echo "  cpu per event ($prev_n..$n): $(echo "scale=2; ($cpu - $prev_cpu) * 1000000 / ($n - $prev_n)" | bc) us"
  fi
  prev_n=$n prev_cpu=$cpu
done
