#pragma once
// The chain-data layer in one include.
#include "platform/celo/block.hpp"
#include "platform/celo/callmsg.hpp"
#include "platform/celo/header.hpp"
#include "platform/celo/json.hpp"
#include "platform/celo/keccak.hpp"
#include "platform/celo/receipt.hpp"
#include "platform/celo/signer.hpp"
#include "platform/celo/transaction.hpp"
#include "platform/celo/types.hpp"
