#pragma once
// Internal: the RLP lists of each transaction kind, shared by hashing and signing.
#include "platform/celo/rlp.hpp"
#include "platform/celo/transaction.hpp"

namespace tavrin::celo::detail {

enum class EncodeMode {
  Signed,          // with V, R, S: what the hash covers
  Unsigned,        // without them: the signing hash of typed kinds and Homestead
  UnsignedEIP155,  // legacy, with chainId, 0, 0 in their place
};

// Appends the encoding of d to e (type byte first for typed kinds).
void EncodeTx(const TxData& d, rlp::Encoder& e, EncodeMode mode, const U256* chainId);

// Fills transactions in place and gives them hashes computed many at a time
// (from the Signed encoding of a supported kind, as the constructor would).
struct TxMaker {
  static TxData& Data(Transaction& t) { return t.d_; }
  static void Seal(Transaction& t, const Hash& hash, uint64_t size) {
    t.hash_ = hash;
    t.size_ = size;
  }
};

// An encoder of the calling thread, emptied; valid until the next call on it.
rlp::Encoder& ScratchEncoder();

}  // namespace tavrin::celo::detail
