#pragma once
// Keccak-256 with the original padding (0x01), as the chain hashes.
#include <cstddef>
#include <cstdint>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

Hash Keccak256(const uint8_t* p, size_t n);
inline Hash Keccak256(const Bytes& b) { return Keccak256(b.data(), b.size()); }

}  // namespace tavrin::celo
