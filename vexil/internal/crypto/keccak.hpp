#pragma once
// Keccak-256 (the original padding 0x01, not FIPS-202 SHA3-256) over pooled states.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tavrin::crypto {

using Digest = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

// The digest of the concatenation of data, in order.
Digest Keccak256Hash(std::initializer_list<ByteView> data);
Digest Keccak256Hash(std::span<const ByteView> data);

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tavrin::crypto
