#pragma once
// A block: header, transactions and the Celo L1 extras.
#include <any>
#include <chrono>
#include <optional>

#include "platform/celo/header.hpp"
#include "platform/celo/transaction.hpp"

namespace tavrin::celo {

// The randomness beacon of a Celo L1 block; the empty value is all zero.
struct Randomness {
  celo::Hash Revealed;
  celo::Hash Committed;
  friend bool operator==(const Randomness&, const Randomness&) = default;
};

// The epoch SNARK data of a Celo L1 block; the empty value has no bytes.
struct EpochSnarkData {
  Bytes Bitmap;
  Bytes Signature;
  bool IsEmpty() const { return Bitmap.empty() && Signature.empty(); }
  friend bool operator==(const EpochSnarkData&, const EpochSnarkData&) = default;
};

// Copied by value (the transactions are shared, never changed).
class Block {
 public:
  Block() = default;

  const celo::Header& Header() const { return header_; }
  const celo::Transactions& Transactions() const { return transactions_; }
  const celo::Randomness& Randomness() const { return randomness_; }
  const celo::EpochSnarkData& EpochSnarkData() const { return epochSnarkData_; }

  const BigInt& Number() const { return header_.Number; }
  uint64_t NumberU64() const { return header_.NumberU64(); }
  uint64_t Time() const { return header_.Time; }
  // The first transaction with this hash, or null.
  TxPtr Transaction(const celo::Hash& h) const;

  // Caches a block keeps beside its data; none of the decodings fills them.
  const std::optional<celo::Hash>& CachedHash() const { return hash_; }
  const std::optional<uint64_t>& CachedSize() const { return size_; }
  // Total difficulty: none unless set.
  const std::optional<BigInt>& TotalDifficulty() const { return td_; }

  std::chrono::system_clock::time_point ReceivedAt{};
  std::any ReceivedFrom;

  // A block with a copy of h, no transactions and the empty Celo extras.
  friend Block NewBlockWithHeader(const celo::Header& h);
  // A copy of this block with the given body. A null randomness or epoch
  // SNARK data keeps this block's value.
  Block WithBody(celo::Transactions txs, const celo::Randomness* r, const celo::EpochSnarkData* e) const;

 private:
  celo::Header header_;
  celo::Transactions transactions_;
  celo::Randomness randomness_;
  celo::EpochSnarkData epochSnarkData_;
  std::optional<celo::Hash> hash_;
  std::optional<uint64_t> size_;
  std::optional<BigInt> td_;
};

Block NewBlockWithHeader(const Header& h);

}  // namespace tavrin::celo
