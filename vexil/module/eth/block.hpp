#pragma once
// eth_getBlockByNumber and the decoding of a block answer.
#include <simdjson.h>

#include <memory>
#include <optional>

#include "platform/celo/block.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "vexil/internal/module/factory.hpp"

namespace tavrin::eth {

// The block with full transaction objects; no number means "latest", -1 "pending".
std::shared_ptr<module::Factory<celo::Block>> BlockByNumber(const std::optional<hexutil::BigInt>& number);

// A Block location viewed with the JSON form of a block answer. The answer is
// read twice: once for the header, once for "transactions". The Block is
// overwritten whole, and only when both passes succeed.
class rpcBlock {
 public:
  explicit rpcBlock(celo::Block* b) : b_(b) {}
  errors::Error UnmarshalJSON(simdjson::padded_string_view data) const;

 private:
  celo::Block* b_;
};

// Gives the decode target that fills a Block through rpcBlock.
extern const module::RetWrapperFunc<celo::Block> blockRetWrapper;

}  // namespace tavrin::eth
