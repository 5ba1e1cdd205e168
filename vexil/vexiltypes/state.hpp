#pragma once
// State overrides for eth_call: account fields to assume for given addresses.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/celo/callmsg.hpp"
#include "platform/celo/types.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::vexiltypes {

// Keccak-256 of the empty input, computed once at start-up.
extern const celo::Hash emptyCodeHash;

class Account {
 public:
  uint64_t Nonce = 0;
  std::optional<hexutil::BigInt> Balance;
  hexutil::Bytes Code;
  std::optional<std::map<celo::Hash, celo::Hash>> Storage;  // slot -> value

  // The digest of Code. The first digest of non-empty code is kept: a later
  // change of Code does not change it. Empty code is not cached.
  celo::Hash CodeHash();

  // "nonce", "balance", "code", "stateDiff", each only when set.
  errors::Result<std::string> MarshalJSON() const;
  errors::Error AppendJSON(std::string& out) const;

 private:
  std::optional<celo::Hash> codeHash;
};

// Address to account; the JSON form has a member per address, in ascending order.
class State : public std::map<celo::Address, std::shared_ptr<Account>> {
 public:
  using std::map<celo::Address, std::shared_ptr<Account>>::map;

  // A new State holding the allocation's accounts (private keys left out);
  // this State is neither read nor changed.
  State SetGenesisAlloc(const celo::GenesisAlloc* alloc) const;
  State SetGenesisAlloc(const celo::GenesisAlloc& alloc) const { return SetGenesisAlloc(&alloc); }

  errors::Result<std::string> MarshalJSON() const;
  errors::Error AppendJSON(std::string& out) const;
};

}  // namespace tavrin::vexiltypes
