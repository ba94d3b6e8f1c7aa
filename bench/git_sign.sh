#!/usr/bin/env bash
# Whole-process time of git-sign-nostr signing a 1 KiB commit, as git runs it
# once per commit. Target: median under 5 ms.
#
#   bench/git_sign.sh [bin-dir]      (default: build/bin)
#
# Two set-ups are measured:
#   env-key      key and attestation in the environment (no git child)
#   tool-server  key file named in git configuration, attestation in the
#                environment, as the tool server hands them over (one
#                `git config --get` child)
#   key-file     key file and attestation both in git configuration (two
#                `git config --get` children)
# and, for comparison, one `git config --get` on its own.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin_dir="${1:-$here/../build/bin}"
program="$(cd "$bin_dir" && pwd)/git-sign-nostr"
[[ -x "$program" ]] || { echo "no $program (build the git-sign-nostr target first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# A throwaway agent key (never a real one) and a 1 KiB commit payload.
secret="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$secret" > "$work/agent.key"
chmod 600 "$work/agent.key"
{
  printf 'tree %s\nauthor Agent <agent@example.com> 1700000000 +0000\n' "$(printf '%040d' 0)"
  printf 'committer Agent <agent@example.com> 1700000000 +0000\n\n'
  head -c 4096 /dev/urandom | base64 -w 76
} | head -c 1024 > "$work/payload"

cd "$work"
export HOME="$work" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

# The agent's public key, read back from one signature.
pk="$(printf 'x' | NOSTR_PRIVATE_KEY="$secret" GIT_CONFIG_COUNT=0 "$program" -bsau '' 2>/dev/null \
      | sed -n 2p | base64 -d | python3 -c 'import json,sys; print(json.load(sys.stdin)["pk"])')"

# An owner attestation for that key, made with an independent implementation
# (@noble/curves from the test packages) by a throwaway owner key.
node_modules="$here/../tests/node_modules"
tag="$(NODE_PATH="$node_modules" node -e "
  const { schnorr } = require('@noble/curves/secp256k1.js');
  const { sha256 } = require('@noble/hashes/sha2.js');
  const { bytesToHex } = require('@noble/hashes/utils.js');
  const sk = schnorr.utils.randomSecretKey();
  const msg = new TextEncoder().encode('nostr:agent-auth:' + process.argv[1] + ':');
  console.log(JSON.stringify(['auth', bytesToHex(schnorr.getPublicKey(sk)), '',
                              bytesToHex(schnorr.sign(sha256(msg), sk))]));" "$pk")"

# env-key: key and attestation in the environment, no git child.
export NOSTR_PRIVATE_KEY="$secret" TESSARY_PRUV_AUTH_TAG="$tag"
hyperfine --warmup 20 --runs 300 --export-json "$work/env.json" --command-name env-key \
  "$program --status-fd=2 -bsau $pk < $work/payload > /dev/null 2>&1"
unset NOSTR_PRIVATE_KEY TESSARY_PRUV_AUTH_TAG

# tool-server: the key file named in git configuration (one `git config
# --get` child), the attestation in the environment; the tool server's set-up.
export TESSARY_PRUV_AUTH_TAG="$tag"
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=nostr.keyfile GIT_CONFIG_VALUE_0="$work/agent.key"
hyperfine --warmup 20 --runs 300 --export-json "$work/tool.json" --command-name tool-server \
  "$program --status-fd=2 -bsau $pk < $work/payload > /dev/null 2>&1"
unset TESSARY_PRUV_AUTH_TAG

# key-file: both from git configuration, two `git config --get` children.
export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=nostr.keyfile GIT_CONFIG_VALUE_0="$work/agent.key" \
       GIT_CONFIG_KEY_1=nostr.authtag GIT_CONFIG_VALUE_1="$tag"
hyperfine --warmup 20 --runs 300 --export-json "$work/file.json" --command-name key-file \
  "$program --status-fd=2 -bsau $pk < $work/payload > /dev/null 2>&1"

echo
echo "git config --get alone:"
hyperfine --warmup 20 --runs 300 --export-json "$work/git.json" --command-name git-config \
  "git config --get nostr.keyfile > /dev/null 2>&1" | grep -E 'Time'

for f in env tool file git; do
  python3 - "$work/$f.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f'{r["command"]}: median {r["median"]*1000:.2f} ms, mean {r["mean"]*1000:.2f} ms, '
      f'min {r["min"]*1000:.2f} ms')
PY
done
