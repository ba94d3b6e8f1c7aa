# Sourced by the benchmark scripts: starts the dev relay on a free loopback
# port, sets `port` and `relay` (its process), and stops it on exit. Extra
# files to remove on exit go into the array `cleanup`.
cleanup=()
relay_log=$(mktemp)
node tests/support/relay/relay.mjs --port 0 >"$relay_log" 2>&1 &
relay=$!
trap 'kill $relay 2>/dev/null; rm -f "$relay_log" "${cleanup[@]}"' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening port=\([0-9]*\).*/\1/p' "$relay_log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "${port:-}" ] || { echo "dev relay did not start" >&2; cat "$relay_log" >&2; exit 1; }
