#pragma once
// Transaction receipts and their logs.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

inline constexpr uint64_t ReceiptStatusFailed = 0;
inline constexpr uint64_t ReceiptStatusSuccessful = 1;

struct Log {
  celo::Address Address;           // "address"
  std::vector<celo::Hash> Topics;  // "topics"
  Bytes Data;                      // "data"
  uint64_t BlockNumber = 0;      // "blockNumber"
  celo::Hash TxHash;             // "transactionHash"
  uint64_t TxIndex = 0;          // "transactionIndex"
  celo::Hash BlockHash;          // "blockHash"
  uint64_t Index = 0;            // "logIndex"
  bool Removed = false;          // "removed"
  friend bool operator==(const Log&, const Log&) = default;
};

struct Receipt {
  uint8_t Type = 0;                       // "type" (absent: legacy)
  uint64_t Status = 0;                    // "status": 0 failed, 1 succeeded
  uint64_t CumulativeGasUsed = 0;         // "cumulativeGasUsed"
  celo::Bloom Bloom;                      // "logsBloom"
  std::vector<celo::Log> Logs;            // "logs"
  celo::Hash TxHash;                      // "transactionHash"
  std::optional<Address> ContractAddress;  // "contractAddress"
  uint64_t GasUsed = 0;                   // "gasUsed"
  std::optional<BigInt> EffectiveGasPrice;  // "effectiveGasPrice"
  celo::Hash BlockHash;                   // "blockHash"
  BigInt BlockNumber;                     // "blockNumber"
  uint64_t TransactionIndex = 0;          // "transactionIndex"
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace tavrin::celo
