#pragma once
// The chain-data layer in one include.
//
//   auto [tx, err] = celo::DecodeTransaction(text);   // or from a simdjson::dom::element
//   tx.Hash(); tx.GasPrice(); tx.To();                  // the hash is computed at decoding
//   auto signer = celo::NewLondonSigner(44787);         // one per chain id, shared by all threads
//   auto [from, serr] = signer->Sender(tx);             // or celo::AsMessage(tx, *signer)
//
// A block answer parsed once by the caller:
//   simdjson::dom::parser p; simdjson::dom::element e;  // p.parse(text).get(e)
//   auto [h, herr] = celo::DecodeHeader(e);             // skips "transactions"
//   dom::element list; e["transactions"].get(list) (absent: no transactions)
//   auto [txs, terr] = celo::DecodeTransactions(list);  // null or [] give none
//   celo::Block b = celo::NewBlockWithHeader(h).WithBody(std::move(txs), nullptr, nullptr);
#include "platform/celo/block.hpp"
#include "platform/celo/callmsg.hpp"
#include "platform/celo/header.hpp"
#include "platform/celo/json.hpp"
#include "platform/celo/keccak.hpp"
#include "platform/celo/receipt.hpp"
#include "platform/celo/signer.hpp"
#include "platform/celo/transaction.hpp"
#include "platform/celo/types.hpp"
