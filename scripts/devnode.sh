# Sourced by run.sh, test.sh and devnode-traffic.sh: the local development node
# (installed into .tools/ by install-devnode.sh) and contracts that revert.

devnode_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/devnode/node_modules/@foundry-rs"
anvil_bin="$devnode_tools/anvil-linux-amd64/bin/anvil"
cast_bin="$devnode_tools/cast-linux-amd64/bin/cast"

# devnode_start <log file>: starts the node on a free loopback port in its own
# session (a Ctrl-C meant for the service does not reach it), with chain id
# 44787 so that testnet = true. Sets devnode_pid, devnode_port, devnode_url.
devnode_start() {
  local log=$1
  setsid "$anvil_bin" --host 127.0.0.1 --port 0 --chain-id 44787 </dev/null >"$log" 2>&1 &
  devnode_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    devnode_port=$(sed -n 's/^Listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
    [[ -n "$devnode_port" ]] && break
    kill -0 "$devnode_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$devnode_port" ]]; then
    echo "the dev node did not start:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
  devnode_url="http://127.0.0.1:$devnode_port"
}

# devnode_stop: stops the node started by devnode_start and reaps it.
devnode_stop() {
  [[ -n "${devnode_pid:-}" ]] || return 0
  kill -TERM "$devnode_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$devnode_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$devnode_pid" 2>/dev/null || true
  wait "$devnode_pid" 2>/dev/null || true
  devnode_pid=
}

# devnode_config <file> <port>: a configuration for the service against the node.
devnode_config() {
  cat >"$1" <<EOF
[chain]
rpc_endpoint = "http://127.0.0.1:$2"
ws_endpoint  = "ws://127.0.0.1:$2"
testnet      = true
start_block  = 1
EOF
}

# devnode_account <url>: the node's first unlocked account.
devnode_account() {
  "$cast_bin" rpc --rpc-url "$1" eth_accounts | sed -n 's/^\["\(0x[0-9a-fA-F]*\)".*/\1/p'
}

# copy_out <hex blob> <final opcode>: code that copies the blob after itself to
# memory and returns or reverts with it:
#   PUSH1 size, PUSH1 12, PUSH1 0, CODECOPY, PUSH1 size, PUSH1 0, RETURN|REVERT, blob
copy_out() {
  local n
  n=$(printf '%02x' $((${#1} / 2)))
  echo "60${n}600c60003960${n}6000$2$1"
}

# devnode_deploy_reverter <url> <from> <reason>: deploys a contract whose every
# call reverts with Error(reason) (reason up to 32 bytes) and prints its address.
devnode_deploy_reverter() {
  local encoded runtime out
  encoded=$("$cast_bin" abi-encode 'f(string)' "$3")
  runtime=$(copy_out "08c379a0${encoded#0x}" fd)
  out=$("$cast_bin" send --rpc-url "$1" --unlocked --from "$2" --create "0x$(copy_out "$runtime" f3)")
  sed -n 's/^contractAddress[[:space:]]*\(0x[0-9a-fA-F]*\).*/\1/p' <<<"$out"
}

# devnode_send_reverting <url> <from> <contract> <hex data>: sends a call that
# reverts and prints its hash. A fixed gas limit keeps the node from estimating,
# which would refuse a reverting call.
devnode_send_reverting() {
  "$cast_bin" send --rpc-url "$1" --unlocked --from "$2" --gas-limit 100000 --async "$3" "$4"
}
