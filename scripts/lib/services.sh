# Sourced by the job scripts: starts one of the Node services of the tests
# (dev relay, scripted model) on a free loopback port.
#
# start_service NAME LOG SCRIPT [ARGS...]
#   runs `node SCRIPT ARGS` in the background with its output in LOG, waits
#   (at most TP_SERVICE_START_TENTHS tenths of a second, default 200) for its
#   line "NAME listening port=N", and sets service_pid and service_port.
start_service() {
  local name=$1 log=$2
  shift 2
  # The file exists before the service opens it, so the first look finds it.
  : >"$log"
  node "$@" >>"$log" 2>&1 &
  service_pid=$!
  service_port=""
  local i
  for ((i = 0; i < ${TP_SERVICE_START_TENTHS:-200}; i++)); do
    service_port=$(sed -n "s/^$name listening port=\\([0-9][0-9]*\\)\$/\\1/p" "$log")
    [ -n "$service_port" ] && return 0
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "$name stopped during start-up:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name did not announce its port" >&2
  return 1
}
