#!/usr/bin/env bash
# Builds tavrin and runs it with a configuration file: scripts/run.sh [config.toml]
set -euo pipefail
orig=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
config=$(realpath -m "${1:-config.toml}")
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tavrin
# The progress file is written to the working directory the command was started in.
cd "${TAVRIN_WORKDIR:-$orig}"
exec "$root/build-release/cmd/tavrin/tavrin" -config "$config"
