// Transaction decoding of arbitrary text: an error or a transaction, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/celo/celo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::celo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [tx, err] = DecodeTransaction(text);
  if (err) return 0;
  // What the service does with a decoded transaction.
  static const SignerPtr signer = NewLondonSigner(44787);
  auto [from, serr] = signer->Sender(tx);
  (void)from;
  (void)serr;
  if (tx.MarshalBinary().size() != tx.Size()) __builtin_trap();
  (void)tx.GasPrice();
  (void)tx.ChainId();
  // The same object inside a block's list decodes to the same transaction.
  std::string list = "[" + std::string(text) + "]";
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(list).get(e)) return 0;
  auto [txs, lerr] = DecodeTransactions(e);
  if (lerr || txs.size() != 1 || txs[0]->Hash() != tx.Hash()) __builtin_trap();
  return 0;
}
