/*
 * Builds blocks by copying and finds their transactions by hash with a linear scan.
 */
#include "platform/celo/block.hpp"

namespace tavrin::celo {

uint64_t Header::NumberU64() const {
  return static_cast<uint64_t>(Number & BigInt(std::numeric_limits<uint64_t>::max()));
}

Block NewBlockWithHeader(const Header& h) {
  Block b;
  b.header_ = h;
  return b;
}

// Starts from a fresh block rather than a copy of this one, so hash_, size_ and td_ come out
// unset.
Block Block::WithBody(celo::Transactions txs, const celo::Randomness* r, const celo::EpochSnarkData* e) const {
  Block b;
  b.header_ = header_;
  b.transactions_ = std::move(txs);
  b.randomness_ = r ? *r : randomness_;
  b.epochSnarkData_ = e ? *e : epochSnarkData_;
  return b;
}

TxPtr Block::Transaction(const celo::Hash& h) const {
  for (const auto& tx : transactions_)
    if (tx && tx->Hash() == h) return tx;
  return nullptr;
}

}  // namespace tavrin::celo
