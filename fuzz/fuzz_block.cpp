// Block answers of any shape: the decoding gives a block or an error, and on
// an error the Block it decodes into keeps its content.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>

#include "platform/celo/block.hpp"
#include "vexil/module/eth/block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simdjson::padded_string text(reinterpret_cast<const char*>(data), size);
  tavrin::celo::Header h;
  h.Number = 424242;
  tavrin::celo::Block b = tavrin::celo::NewBlockWithHeader(h);
  auto err = tavrin::eth::blockRetWrapper(&b)(text);
  if (err) {
    if (b.NumberU64() != 424242 || !b.Transactions().empty()) std::abort();
    return 0;
  }
  for (const auto& tx : b.Transactions()) {
    if (!tx) std::abort();
    // Hashed many at a time, each as its own constructor would.
    tavrin::celo::Transaction alone(tx->Inner());
    if (alone.Hash() != tx->Hash() || alone.Size() != tx->Size()) std::abort();
  }
  if (!(b.Randomness() == tavrin::celo::Randomness{}) || !b.EpochSnarkData().IsEmpty()) std::abort();
  return 0;
}
