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
  // And among others, where the hashes are worked out many at a time.
  std::string many = "[" + std::string(text) + ",{\"type\":\"0x7e\",\"hash\":\"0x" + std::string(64, '1') + "\"}," +
                     std::string(text) + "," + std::string(text) + "]";
  simdjson::dom::element me;
  if (p.parse(many).get(me)) return 0;
  auto [mtxs, merr] = DecodeTransactions(me);
  if (merr || mtxs.size() != 4) __builtin_trap();
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}})
    if (mtxs[i]->Hash() != tx.Hash() || mtxs[i]->Size() != tx.Size()) __builtin_trap();
  return 0;
}
