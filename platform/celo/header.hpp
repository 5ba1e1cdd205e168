#pragma once
// Block headers of every era of Celo and of Ethereum-style nodes.
#include <cstdint>
#include <optional>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

// The first ten members are on every Celo block of every era; the rest depend
// on era and chain and are absent when the node does not send them.
struct Header {
  celo::Hash ParentHash;   // "parentHash"
  Address Coinbase;        // "miner"
  celo::Hash Root;         // "stateRoot"
  celo::Hash TxHash;       // "transactionsRoot"
  celo::Hash ReceiptHash;  // "receiptsRoot"
  celo::Bloom Bloom;       // "logsBloom"
  BigInt Number;           // "number" (at most 64 bits)
  uint64_t GasUsed = 0;    // "gasUsed"
  uint64_t Time = 0;       // "timestamp"
  Bytes Extra;             // "extraData"

  std::optional<celo::Hash> UncleHash;         // "sha3Uncles"
  std::optional<BigInt> Difficulty;            // "difficulty"
  std::optional<uint64_t> GasLimit;            // "gasLimit"
  std::optional<celo::Hash> MixDigest;         // "mixHash"
  std::optional<BlockNonce> Nonce;             // "nonce"
  std::optional<BigInt> BaseFee;               // "baseFeePerGas"
  std::optional<celo::Hash> WithdrawalsHash;   // "withdrawalsRoot"
  std::optional<uint64_t> BlobGasUsed;         // "blobGasUsed"
  std::optional<uint64_t> ExcessBlobGas;       // "excessBlobGas"
  std::optional<celo::Hash> ParentBeaconRoot;  // "parentBeaconBlockRoot"
  std::optional<celo::Hash> RequestsHash;      // "requestsHash"

  // The low 64 bits of Number.
  uint64_t NumberU64() const;

  friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace tavrin::celo
