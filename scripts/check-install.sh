#!/usr/bin/env bash
# Installs a built tree into a fresh temporary prefix and checks that its
# bin folder holds every program under every name it answers to, each an
# executable that leads to the right program. Usage:
#   scripts/check-install.sh [build folder]   (default: build)
set -euo pipefail
build_dir=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# name → the program it must lead to
declare -A names=(
  [tessary]=tessary [tessary-pruv]=tessary
  [tessary-acp]=tessary-acp [tessary-pruv-acp]=tessary-acp
  [tessary-agent]=tessary-agent [tessary-pruv-agent]=tessary-agent
  [tessary-dev-mcp]=tessary-dev-mcp [rg]=tessary-dev-mcp [tree]=tessary-dev-mcp
  [git-sign-nostr]=git-sign-nostr [git-credential-nostr]=git-credential-nostr
)
missing=0
for name in "${!names[@]}"; do
  path="$prefix/bin/$name"
  want="$prefix/bin/${names[$name]}"
  if [ ! -x "$path" ]; then
    echo "install: $name is missing from the bin folder" >&2
    missing=1
  elif [ "$(readlink -f "$path")" != "$(readlink -f "$want")" ]; then
    echo "install: $name leads to $(readlink -f "$path"), not ${names[$name]}" >&2
    missing=1
  fi
done
[ "$missing" = 0 ] || exit 1
echo "install: every name is in $prefix/bin"
