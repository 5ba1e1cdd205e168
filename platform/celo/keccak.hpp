#pragma once
// Keccak-256 with the original padding (0x01), as the chain hashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

Hash Keccak256(const uint8_t* p, size_t n);
inline Hash Keccak256(std::span<const uint8_t> b) { return Keccak256(b.data(), b.size()); }

// out[i] = Keccak256(p[i], n[i]) for i < count. Where the processor has the
// wide registers for it, four or eight messages share each permutation.
void Keccak256Many(const uint8_t* const* p, const size_t* n, size_t count, Hash* out);

}  // namespace tavrin::celo
