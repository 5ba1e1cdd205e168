#!/usr/bin/env bash
# Sends demonstration traffic to the local dev node every second or two: plain
# transfers that succeed and calls to two contracts that revert with a reason.
#   scripts/devnode-traffic.sh <rpc url>
set -euo pipefail
source "$(dirname "$0")/devnode.sh"
url=$1
from=$(devnode_account "$url")
vault=$(devnode_deploy_reverter "$url" "$from" "vault: insufficient balance")
sale=$(devnode_deploy_reverter "$url" "$from" "sale: not open yet")
to=0x70997970c51812dc3a010c7d01b50e0d17dc79c8
for ((i = 1; ; i++)); do
  "$cast_bin" send --rpc-url "$url" --unlocked --from "$from" --async --value "$i" "$to" >/dev/null
  devnode_send_reverting "$url" "$from" "$vault" "0x$(printf '%08x' "$i")" >/dev/null
  if ((i % 3 == 0)); then devnode_send_reverting "$url" "$from" "$sale" 0xc0ffee >/dev/null; fi
  sleep 1.5
done
