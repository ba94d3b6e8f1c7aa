#!/usr/bin/env bash
# The road of one mention, end to end on loopback: a person asks the
# built-in agent a question in a channel and the agent answers in the thread.
#
#   dev relay            tests/support/relay, on a free port
#   language model       a scripted chat-completions endpoint standing in for
#                        a real model (tests/support/fake-model), unless
#                        TESSARY_ROUTE_BASE_URL and TESSARY_ROUTE_API_KEY name
#                        a real one
#   tessary-acp          the harness, for the agent identity, running
#   tessary-agent        the built-in agent, with
#   tessary-dev-mcp      the developer tool server as its MCP server
#
# A person (the agent's owner) creates a channel, adds the agent and mentions
# it with a question. The road waits, within TP_ROAD_WAIT_SECS, for the "👀"
# reaction on the question, the agent's reply in the thread (the model runs
# `tessary messages send` through the tool server's shell tool) and the
# reaction's removal, prints the thread, stops every process it started and
# fails if one is left behind.
#
# Programs come from TP_ROAD_BIN (scripts/run.sh passes the folder that
# `cmake --install` filled), else build/bin. Secret keys stay in this shell
# and reach the programs only through their environment.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${TP_ROAD_BIN:-${TP_BUILD_DIR:-build}/bin}
wait_secs=${TP_ROAD_WAIT_SECS:-120}
# How long the harness may take to stop on SIGTERM (its own grace for a
# running turn is 30 s).
stop_secs=${TP_ROAD_STOP_SECS:-40}
. scripts/lib/services.sh

for program in tessary tessary-demo tessary-acp tessary-agent tessary-dev-mcp; do
  if [ ! -x "$bin/$program" ]; then
    echo "road: $bin/$program is missing; run scripts/build first" >&2
    exit 1
  fi
done
bin=$(cd "$bin" && pwd)
started=$(date +%s%N)

work=$(mktemp -d)
mkdir -m 0700 "$work/agent"
relay_pid="" model_pid="" harness_pid=""
status_line=""

# Processes of this road still alive: every one runs in $work/agent (the
# harness, the agent it starts, the tool server and the commands of its
# shell tool), so its working folder names it.
leftovers() {
  local entry cwd
  for entry in /proc/[0-9]*; do
    cwd=$(readlink "$entry/cwd" 2>/dev/null) || continue
    case "$cwd" in "$work"/*) echo "${entry#/proc/}" ;; esac
  done
}

# Sends SIGTERM and waits at most $2 seconds for the process to go.
stop_process() {
  local pid=$1 secs=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT
  stop_process "$harness_pid" "$stop_secs"
  # The harness ends its agent, whose tool server ends with its input; give
  # them a moment, then remove what is still there and say so.
  local left="" i
  for ((i = 0; i < 50; i++)); do
    left=$(leftovers)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "road: processes left behind:" >&2
    for pid in $left; do
      echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
      kill -KILL "$pid" 2>/dev/null || true
    done
    rc=1
  fi
  stop_process "$model_pid" 5
  stop_process "$relay_pid" 5
  if [ "$rc" != 0 ] && [ -f "$work/harness.log" ]; then
    echo "road: the harness's log:" >&2
    cat "$work/harness.log" >&2
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '\n== %s\n' "$*"; }

step "dev relay"
start_service dev-relay "$work/relay.log" tests/support/relay/relay.mjs --port 0
relay_pid=$service_pid
relay_http="http://127.0.0.1:$service_port"
echo "listening at $relay_http"

step "language model"
scripted=1
if [ -n "${TESSARY_ROUTE_BASE_URL:-}" ] && [ -n "${TESSARY_ROUTE_API_KEY:-}" ]; then
  scripted=0
  echo "a real chat-completions endpoint: $TESSARY_ROUTE_BASE_URL" \
    "(model ${TESSARY_PRUV_AGENT_MODEL:-${TESSARY_ROUTE_MODEL:-the agent default}})"
else
  start_service fake-model "$work/model.log" tests/support/fake-model/fake-model.mjs
  model_pid=$service_pid
  model_admin="http://127.0.0.1:$service_port"
  export TESSARY_ROUTE_BASE_URL="$model_admin/v1"
  export TESSARY_ROUTE_API_KEY=scripted-stand-in
  export TESSARY_ROUTE_MODEL=scripted-stand-in
  unset TESSARY_PRUV_AGENT_MODEL
  echo "NO LANGUAGE MODEL: a scripted chat-completions endpoint stands in for one at $TESSARY_ROUTE_BASE_URL."
  echo "It answers from a fixed script: run \`tessary messages send\` in the shell to answer in the thread, then end the turn."
  echo "Set TESSARY_ROUTE_BASE_URL and TESSARY_ROUTE_API_KEY to use a real model instead."
fi

step "identities"
unset TESSARY_PRUV_PRIVATE_KEY TESSARY_PRUV_AUTH_TAG
export TESSARY_PRUV_RELAY_URL=$relay_http
owner_key=$("$bin/tessary-demo" keygen)
agent_key=$("$bin/tessary-demo" keygen)
{ read -r owner_pub; read -r owner_npub; } < <(printf '%s' "$owner_key" | "$bin/tessary-demo" pubkey)
{ read -r agent_pub; read -r agent_npub; } < <(printf '%s' "$agent_key" | "$bin/tessary-demo" pubkey)
# The owner attests the agent key: the harness, the client and the git
# helpers carry this tag on the agent's events.
agent_auth_tag=$(printf '%s' "$owner_key" | "$bin/tessary-demo" attest "$agent_pub")
echo "owner (the person asking): $owner_npub"
echo "agent:                     $agent_npub (attested by the owner)"

# Runs the client as the owner, printing the command line (as typed, without
# the key) and the answer, which is kept in $answer.
answer=""
owner() {
  local line="owner\$ tessary" arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@+-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  printf '%s\n' "$line"
  answer=$(TESSARY_PRUV_PRIVATE_KEY="$owner_key" "$bin/tessary" "$@")
  printf '%s\n' "$answer"
}
field() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$answer" | head -n 1
}

step "a channel with the agent in it"
owner channels create --name road --type stream --visibility open --description "Where the owner asks the agent"
channel=$(field channel_id)
owner channels add-member --channel "$channel" --pubkey "$agent_pub"

step "the harness for the agent"
echo "tessary-acp --agent-command $bin/tessary-agent --mcp-command $bin/tessary-dev-mcp (log: the harness's own lines below)"
(
  cd "$work/agent"
  export PATH="$bin:$PATH"
  export TESSARY_PRUV_PRIVATE_KEY="$agent_key" TESSARY_PRUV_AUTH_TAG="$agent_auth_tag"
  export TESSARY_PRUV_RELAY_URL="ws://127.0.0.1:${relay_http##*:}"
  export TESSARY_PRUV_AGENT_NO_HINTS=1
  exec "$bin/tessary-acp" --agent-command "$bin/tessary-agent" --mcp-command "$bin/tessary-dev-mcp"
) >"$work/harness.log" 2>&1 &
harness_pid=$!

# Waits until the command succeeds, at most until $deadline.
deadline=$(($(date +%s) + wait_secs))
wait_for() {
  local what=$1
  shift
  until "$@"; do
    if ! kill -0 "$harness_pid" 2>/dev/null; then
      echo "road: the harness stopped while waiting for $what" >&2
      return 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "road: no $what within ${wait_secs}s" >&2
      return 1
    fi
    sleep 0.2
  done
}
subscribed() { grep -q "subscribed to channel $channel" "$work/harness.log"; }
wait_for "subscription to the channel" subscribed
grep -E "starting|connected to relay|agent owner|subscribed to channel" "$work/harness.log" | sed 's/^/harness: /'

if [ "$scripted" = 1 ]; then
  # The model's script, queued before the question exists: the first answer
  # waits until the road fills in the channel and the question's id.
  reply_command="tessary messages send --channel {{channel}} --reply-to {{event}} --content 'The relay is up: I ran this reply through my shell tool.'"
  script=$(node -e '
    const [command] = process.argv.slice(1);
    const call = { id: "call-1", type: "function",
                   function: { name: "tessary-dev-mcp__shell", arguments: JSON.stringify({ command }) } };
    const reply = (message, finish) => ({ id: "chatcmpl-road", object: "chat.completion",
      choices: [{ index: 0, message, finish_reason: finish }] });
    console.log(JSON.stringify([
      { fill: true, json: reply({ role: "assistant", content: "", tool_calls: [call] }, "tool_calls") },
      { json: reply({ role: "assistant", content: "Answered in the thread." }, "stop") },
    ]));' "$reply_command")
  node scripts/road-helper.mjs post "$model_admin/_admin/script" "$script" >/dev/null
fi

step "the owner mentions the agent with a question"
owner messages send --channel "$channel" --content "nostr:$agent_npub is the relay up? Please answer in this thread."
root=$(field event_id)
if [ "$scripted" = 1 ]; then
  node scripts/road-helper.mjs post "$model_admin/_admin/vars" "{\"channel\":\"$channel\",\"event\":\"$root\"}" >/dev/null
fi

step "waiting for the agent"
record=""
read_record() { record=$(node scripts/road-helper.mjs record "$relay_http" "$agent_pub" "$root"); }
has() { read_record && [[ $record == *"$1"* ]]; }
wait_for "👀 reaction from the agent" has '"reaction":{'
echo "👀 the harness reacted to the question: $record"
wait_for "reply in the thread" has '"reply":{'
echo "the agent answered in the thread: $record"
wait_for "removal of the 👀 reaction" has '"removed":true'
echo "👀 removed at the end of the turn"

step "the thread"
owner messages thread --channel "$channel" --event "$root"
owner --format compact messages thread --channel "$channel" --event "$root"

step "stopping"
stop_process "$harness_pid" "$stop_secs"
harness_pid=""
if [ "$scripted" = 1 ]; then
  asked=$(node -e 'fetch(process.argv[1]).then((r) => r.json()).then((l) => console.log(l.length))' "$model_admin/_admin/requests")
  echo "the scripted model answered $asked request(s)"
fi
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo
echo "road: done in ${elapsed_ms} ms (owner $owner_pub, agent $agent_pub)"
