/*
 * Computes code digests and writes account overrides as JSON. State::AppendJSON opens an object,
 * writes a key per address and lets each account append its own object to the same string. The
 * MarshalJSON methods wrap AppendJSON and return an empty string with the error if it fails.
 */
#include "vexil/vexiltypes/state.hpp"

#include <cstring>

#include "vexil/internal/crypto/keccak.hpp"
#include "vexil/vexiltypes/jsonform.hpp"

namespace tavrin::vexiltypes {

namespace jf = jsonform;

namespace {
celo::Hash toHash(const crypto::Digest& d) {
  celo::Hash h;
  // Copies as many bytes as the digest has, so a digest must not be longer than celo::Hash.
  std::memcpy(h.data(), d.data(), d.size());
  return h;
}
}  // namespace

const celo::Hash emptyCodeHash = toHash(crypto::Keccak256Hash({crypto::ByteView()}));

celo::Hash Account::CodeHash() {
  // Tested before Code, so a kept digest is returned even after Code has been cleared.
  if (codeHash) return *codeHash;
  if (Code.empty()) return emptyCodeHash;
  codeHash = toHash(crypto::Keccak256Hash({crypto::ByteView(Code)}));
  return *codeHash;
}

errors::Error Account::AppendJSON(std::string& out) const {
  jf::Object obj(out);
  if (Nonce > 0) {
    obj.Key("nonce");
    jf::uint(out, Nonce);
  }
  // Tests presence, not value: a zero balance is written as "0x0", whereas a zero nonce is left
  // out.
  if (Balance) {
    obj.Key("balance");
    jf::big(out, *Balance);
  }
  if (!Code.empty()) {
    obj.Key("code");
    jf::bytes(out, Code);
  }
  if (Storage && !Storage->empty()) {
    obj.Key("stateDiff");
    jf::Object diff(out);
    for (const auto& [slot, value] : *Storage) {  // std::map: ascending slots
      diff.Key(slot.Hex());
      jf::fixed(out, value);
    }
    // The inner object has to end before the outer one, since both write to the same string.
    diff.Close();
  }
  obj.Close();
  return {};
}

errors::Result<std::string> Account::MarshalJSON() const {
  std::string out;
  if (auto err = AppendJSON(out)) return {{}, err};
  return {std::move(out), {}};
}

State State::SetGenesisAlloc(const celo::GenesisAlloc* alloc) const {
  State s;
  if (!alloc) return s;
  for (const auto& [addr, ga] : *alloc) {
    auto acc = std::make_shared<Account>();
    acc->Nonce = ga.Nonce;
    acc->Balance = ga.Balance;
    acc->Code = ga.Code;
    acc->Storage = ga.Storage;
    s.emplace(addr, std::move(acc));
  }
  return s;
}

errors::Error State::AppendJSON(std::string& out) const {
  jf::Object obj(out);
  // Ordered by address bytes, which is the order of their lower-case hex names.
  for (const auto& [addr, acc] : *this) {
    obj.Key(addr.Hex());
    // The key is already written, so a null account still needs a value.
    if (!acc) {
      out.append("null");
      continue;
    }
    if (auto err = acc->AppendJSON(out)) return err;
  }
  obj.Close();
  return {};
}

errors::Result<std::string> State::MarshalJSON() const {
  std::string out;
  if (auto err = AppendJSON(out)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace tavrin::vexiltypes
