#pragma once
// The chain library's call message and genesis allocation.
#include <map>
#include <optional>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

// A read-only call as a client describes it.
struct CallMsg {
  Address From;
  std::optional<Address> To;  // absent: contract creation
  uint64_t Gas = 0;
  std::optional<BigInt> GasPrice;
  std::optional<BigInt> GasFeeCap;
  std::optional<BigInt> GasTipCap;
  std::optional<BigInt> Value;
  Bytes Data;
  celo::AccessList AccessList;
  // Celo members.
  std::optional<Address> FeeCurrency;
  std::optional<Address> GatewayFeeRecipient;
  std::optional<BigInt> GatewayFee;
  bool EthCompatible = false;
};

// One account of a genesis allocation.
struct GenesisAccount {
  Bytes Code;
  std::optional<std::map<celo::Hash, celo::Hash>> Storage;
  std::optional<BigInt> Balance;
  uint64_t Nonce = 0;
  Bytes PrivateKey;  // test chains only
};

using GenesisAlloc = std::map<Address, GenesisAccount>;

}  // namespace tavrin::celo
