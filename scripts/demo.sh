#!/usr/bin/env bash
# The demonstration job: starts the dev relay on a free loopback port and,
# with two fresh identities (alice and bob), creates a channel, adds bob,
# sends a message that mentions him, lets him reply in the thread, reacts to
# the reply, and reads the channel and the thread back. Each command is
# printed before its JSON answer. The relay is stopped when the job ends.
#
# Secret keys stay in this shell: they reach the client only through its
# environment and are never printed. Needs a built tree (scripts/build) and
# the test npm packages (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TP_BUILD_DIR:-build}
bin="$build_dir/bin"
# How long the relay may take to announce its port, in tenths of a second.
export TP_SERVICE_START_TENTHS=${TP_DEMO_RELAY_START_TENTHS:-200}
. scripts/lib/services.sh

for program in tessary tessary-demo; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; run scripts/build first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_service dev-relay "$work/relay.log" tests/support/relay/relay.mjs --port 0 || exit 1
relay_pid=$service_pid
port=$service_port
export TESSARY_PRUV_RELAY_URL="http://127.0.0.1:$port"
unset TESSARY_PRUV_PRIVATE_KEY TESSARY_PRUV_AUTH_TAG
echo "dev relay: $TESSARY_PRUV_RELAY_URL"

alice_key=$("$bin/tessary-demo" keygen)
bob_key=$("$bin/tessary-demo" keygen)
{ read -r alice_pub; read -r alice_npub; } < <(printf '%s' "$alice_key" | "$bin/tessary-demo" pubkey)
{ read -r bob_pub; read -r bob_npub; } < <(printf '%s' "$bob_key" | "$bin/tessary-demo" pubkey)
echo "alice: $alice_npub"
echo "bob:   $bob_npub"

# Runs the client as one of the two people, printing the command line (as
# typed, without the key) and then the answer. The answer is kept in $answer.
answer=""
as() {
  local who=$1
  shift
  local key
  case "$who" in
    alice) key=$alice_key ;;
    bob) key=$bob_key ;;
    *) echo "demo: unknown person $who" >&2; return 1 ;;
  esac
  local line="$who\$ tessary" arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@+-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
  answer=$(TESSARY_PRUV_PRIVATE_KEY="$key" "$bin/tessary" "$@")
  printf '%s\n' "$answer"
}

# The text value of a member of the one-line JSON answer.
field() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$answer" | head -n 1
}

as alice channels create --name demo --type stream --visibility open --description "A channel for the demonstration"
channel=$(field channel_id)
as alice channels add-member --channel "$channel" --pubkey "$bob_pub"
as alice channels members --channel "$channel"

as alice messages send --channel "$channel" --content "Welcome, nostr:$bob_npub — could you check the build?"
root=$(field event_id)
# Creation times are whole seconds: a second apart, the reply lists after
# the message it answers.
sleep 1
as bob messages send --channel "$channel" --reply-to "$root" --content "On it: the build is green."
reply=$(field event_id)
as alice reactions add --event "$reply" --emoji "👍"

as bob messages get --channel "$channel"
# The mention reached bob: the first message carries his p tag.
if ! grep -q "\"p\",\"$bob_pub\"" <<<"$answer"; then
  echo "demo: the first message does not mention bob" >&2
  exit 1
fi
as alice messages thread --channel "$channel" --event "$root"
as alice --format compact messages thread --channel "$channel" --event "$root"

echo
echo "demo: done (alice $alice_pub, bob $bob_pub)"
