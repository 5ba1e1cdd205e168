#pragma once
// JSON decoding of what a node sends: headers, transactions, receipts.
//
// Two kinds of entry point: from JSON text (any string_view; parsed by a
// parser of the calling thread) and from an element of a document that the
// caller parsed with simdjson's DOM API (simdjson::dom::parser), so that one
// parse of a block answer serves its header and its transactions.
//
// Members that are absent and members that are JSON null mean the same.
// Unknown members are ignored. A missing required member gives
//   missing required field "<name>" in <object>
// and a malformed one
//   invalid field "<name>" in <object>: <cause>
// with the cause (a hexutil error, for instance) kept for errors::Is.
#include <simdjson.h>

#include <string_view>

#include "platform/celo/header.hpp"
#include "platform/celo/receipt.hpp"
#include "platform/celo/transaction.hpp"

namespace tavrin::celo {

// Header members, required and optional as in header.hpp; every other member
// of the object (a block's "transactions" among them) is skipped.
errors::Result<Header> DecodeHeader(std::string_view json);
errors::Result<Header> DecodeHeader(simdjson::dom::element v);

// A full transaction object. "type" absent means legacy; a legacy object is
// of the Celo shape when "ethCompatible" is false, or when "ethCompatible" is
// absent and one of "feeCurrency", "gatewayFeeRecipient", "gatewayFee" is
// there. Kinds 0x03, 0x04 and 0x7e (a Celo block may hold a deposit) need the
// node's "hash" and keep their common members; other kinds give an error
// wrapping ErrTxTypeNotSupported.
errors::Result<Transaction> DecodeTransaction(std::string_view json);
errors::Result<Transaction> DecodeTransaction(simdjson::dom::element v);

// A list of full transaction objects, as a block's "transactions" member:
// null gives an empty list; a list of hashes is an error.
errors::Result<Transactions> DecodeTransactions(simdjson::dom::element v);

// A receipt; "status" is required and must be 0 or 1.
errors::Result<Receipt> DecodeReceipt(std::string_view json);
errors::Result<Receipt> DecodeReceipt(simdjson::dom::element v);

}  // namespace tavrin::celo
