#!/usr/bin/env bash
# Smoke test of the run command: scripts/run.sh with a configuration for the
# local dev node follows heads, logs a reverted transaction with its reason,
# records its block and exits with status 0 on SIGTERM. Bounded in time; stops
# whatever it started on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/devnode.sh"
reason="smoke: always reverts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-smoke.XXXXXX")
svc=
cleanup() {
  if [[ -n "$svc" ]]; then kill -KILL "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; fi
  devnode_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "run smoke test: $*" >&2
  tail -n 40 "$scratch/run.log" >&2 || true
  exit 1
}
# wait_for <seconds> <grep -E pattern>: waits for a line of the run's output.
wait_for() {
  local deadline=$((SECONDS + $1))
  until grep -qE -- "$2" "$scratch/run.log"; do
    ((SECONDS < deadline)) || fail "no line matching '$2' within $1 s"
    kill -0 "$svc" 2>/dev/null || fail "the run command exited early"
    sleep 0.2
  done
}

devnode_start "$scratch/devnode.log"
devnode_config "$scratch/config.toml" "$devnode_port"
TAVRIN_WORKDIR="$scratch" DEBUG=1 bash "$root/scripts/run.sh" "$scratch/config.toml" >"$scratch/run.log" 2>&1 &
svc=$!
wait_for 300 'msg="realtime syncer connected to ws endpoint"'

from=$(devnode_account "$devnode_url")
contract=$(devnode_deploy_reverter "$devnode_url" "$from" "$reason")
[[ -n "$contract" ]] || fail "could not deploy the reverting contract"
hash=$(devnode_send_reverting "$devnode_url" "$from" "$contract" 0x00ab)
number=$(timeout 30 "$cast_bin" receipt --rpc-url "$devnode_url" "$hash" blockNumber)
[[ "$number" =~ ^[0-9]+$ ]] || fail "no receipt for $hash: $number"

wait_for 30 "msg=\"successfully processed block\" block=$number\$"
wait_for 5 "msg=\"tx reverted\" hash=$hash revert_reason=\"$reason\" input_data=00ab\$"

kill -TERM "$svc"
status=0
timeout 30 tail --pid="$svc" -f /dev/null || fail "the run command did not exit within 30 s of SIGTERM"
wait "$svc" || status=$?
svc=
((status == 0)) || fail "the run command exited with status $status on SIGTERM"

# The block is recorded under its 8-byte big-endian number in the bucket "blocks".
key=$(printf '%016x' "$number")
mdb_dump -n -s blocks "$scratch/tavrin_blocks_db" | grep -qx " $key" ||
  fail "block $number (key $key) is not in the progress file"
echo "run smoke test passed (block $number recorded, exit status 0)"
