#!/usr/bin/env bash
# Installs the development node and its transaction tool from the npm registry
# into .tools/ (project-local); prints nothing when they are already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/.tools/devnode"
ver=1.7.1
if [[ -x "$dir/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil" && -x "$dir/node_modules/@foundry-rs/cast-linux-amd64/bin/cast" ]]; then
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
[[ -f package.json ]] || echo '{"name":"tavrin-devnode","private":true}' > package.json
npm install --no-audit --no-fund --silent \
  "@foundry-rs/anvil-linux-amd64@$ver" "@foundry-rs/cast-linux-amd64@$ver" >/dev/null
