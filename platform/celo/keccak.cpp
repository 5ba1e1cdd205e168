#include "platform/celo/keccak.hpp"

#include <crypto++/keccak.h>

namespace tavrin::celo {

Hash Keccak256(const uint8_t* p, size_t n) {
  // One state per thread: making a state costs more than hashing a transaction.
  thread_local CryptoPP::Keccak_256 state;
  Hash h;
  state.Update(p, n);
  state.Final(h.data());  // Final also restarts the state
  return h;
}

}  // namespace tavrin::celo
