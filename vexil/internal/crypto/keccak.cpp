#include "vexil/internal/crypto/keccak.hpp"

#include <crypto++/keccak.h>

#include "vexil/internal/crypto/pool.hpp"

namespace tavrin::crypto {
namespace {

// Crypto++'s Keccak_256 is rate 136, output 32, domain byte 0x01.
using State = CryptoPP::Keccak_256;

Pool<State>& keccakStatePool() {
  // Built on first use, so other packages' start-up code may hash safely.
  static Pool<State> pool([] { return std::make_unique<State>(); });
  return pool;
}

template <typename Range>
Digest sum(const Range& data) {
  auto& pool = keccakStatePool();
  auto st = pool.Get();
  for (ByteView b : data) {
    if (!b.empty()) st->Update(b.data(), b.size());
  }
  Digest out;
  // TruncatedFinal also restarts the state, so it goes back empty.
  st->TruncatedFinal(out.data(), out.size());
  pool.Put(std::move(st));
  return out;
}

}  // namespace

Digest Keccak256Hash(std::initializer_list<ByteView> data) { return sum(data); }
Digest Keccak256Hash(std::span<const ByteView> data) { return sum(data); }

}  // namespace tavrin::crypto
