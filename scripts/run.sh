#!/usr/bin/env bash
# Builds tavrin (Release) and runs it.
#   scripts/run.sh config.toml  runs it with that configuration; the progress
#                               file is written to the directory it is started from
#   scripts/run.sh              a local demo: starts the dev node, sends it traffic
#                               with reverting transactions and runs tavrin against
#                               it in a scratch folder; Ctrl-C stops everything
set -euo pipefail
orig=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
config=
if (($#)); then config=$(realpath -m "$1"); fi
cd "$root"
bash scripts/install-deps.sh
[[ -n "$config" ]] || bash scripts/install-devnode.sh
# A fresh build is configured with warnings as warnings, so a newer compiler
# cannot break a user's build; a build folder already configured (by
# scripts/test.sh, with TAVRIN_WERROR=ON) is kept as it is and not rebuilt.
werror=()
[[ -f build-release/CMakeCache.txt ]] || werror=(-DTAVRIN_WERROR=OFF)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF "${werror[@]}" >/dev/null
cmake --build build-release -j "$(nproc)" --target tavrin
exe="$root/build-release/cmd/tavrin/tavrin"

if [[ -n "$config" ]]; then
  cd "${TAVRIN_WORKDIR:-$orig}"
  exec "$exe" -config "$config"
fi

# The demo. The node and the traffic run in sessions of their own, so a Ctrl-C
# reaches only this script and the service; they are stopped once the service
# has shut down.
source scripts/devnode.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo.XXXXXX")
svc= traffic=
cleanup() {
  if [[ -n "$svc" ]] && kill -0 "$svc" 2>/dev/null; then
    kill -TERM "$svc" 2>/dev/null || true
    wait "$svc" 2>/dev/null || true
  fi
  if [[ -n "$traffic" ]]; then
    kill -TERM -- "-$traffic" 2>/dev/null || true
    wait "$traffic" 2>/dev/null || true
  fi
  devnode_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

devnode_start "$scratch/devnode.log"
devnode_config "$scratch/config.toml" "$devnode_port"
echo "demo: dev node at $devnode_url; configuration, progress file and logs in $scratch; Ctrl-C stops" >&2
cd "$scratch"
# DEBUG=1 shows the debug record "successfully processed block" for every block;
# the plain key=value format is what the service writes in production.
DEBUG=1 "$exe" -config "$scratch/config.toml" &
svc=$!
trap 'kill -TERM "$svc" 2>/dev/null || true' INT TERM
setsid bash "$root/scripts/devnode-traffic.sh" "$devnode_url" </dev/null >"$scratch/traffic.log" 2>&1 &
traffic=$!

# wait returns early when a trapped signal arrives; wait again until the service
# has exited.
status=0
while :; do
  if wait "$svc"; then status=0; else status=$?; fi
  kill -0 "$svc" 2>/dev/null || break
done
svc=
trap - INT TERM
cleanup
trap - EXIT
echo "demo: tavrin exited with status $status; files kept in $scratch" >&2
exit "$status"
