#pragma once
// Internal: table-driven hex digits for the decoders' hot paths.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::celo::detail {

// Digit value, or 0xff for a character that is not a hex digit.
inline constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = uint8_t(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[size_t(c)] = uint8_t(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[size_t(c)] = uint8_t(c - 'A' + 10);
  return t;
}();

// Decodes 2n digits into n bytes; false on a non-digit (out is then garbage).
inline bool DecodePairs(const char* s, size_t n, uint8_t* out) {
  uint8_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t hi = kHexValue[uint8_t(s[2 * i])], lo = kHexValue[uint8_t(s[2 * i + 1])];
    bad |= hi | lo;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return !(bad & 0xf0);
}

}  // namespace tavrin::celo::detail
