#pragma once
// Internal: table-driven hex digits for the decoders' hot paths.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The one-pair-at-a-time form: the tail of DecodePairs, and its reference.
inline bool DecodePairsScalar(const char* s, size_t n, uint8_t* out) {
  uint8_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t hi = kHexValue[uint8_t(s[2 * i])], lo = kHexValue[uint8_t(s[2 * i + 1])];
    bad |= hi | lo;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return !(bad & 0xf0);
}

// Up to 16 digits into a number; false, with out untouched, on a non-digit.
inline bool DecodeQuantity16(const char* s, size_t n, uint64_t& out) {
  uint64_t v = 0;
  uint8_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t d = kHexValue[uint8_t(s[i])];
    bad |= d;
    v = v << 4 | (d & 15);
  }
  if (bad & 0xf0) return false;
  out = v;
  return true;
}

// Decodes 2n digits into n bytes; false on a non-digit (out is then garbage).
inline bool DecodePairs(const char* s, size_t n, uint8_t* out) {
#if defined(__SSE2__)
  // Sixteen digits a step: hashes, words and call data are long runs of them.
  size_t i = 0;
  __m128i badAll = _mm_setzero_si128();
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), five = _mm_set1_epi8(5);
  const __m128i lowerA = _mm_set1_epi8('a'), caseBit = _mm_set1_epi8(0x20), ten = _mm_set1_epi8(10);
  const __m128i lowByte = _mm_set1_epi16(0x00ff);
  for (; i + 8 <= n; i += 8) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    // Unsigned ranges by min: d <= 9 for a decimal digit, a <= 5 for a letter.
    __m128i d = _mm_sub_epi8(c, zero);
    __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
    __m128i a = _mm_sub_epi8(_mm_or_si128(c, caseBit), lowerA);
    __m128i isAlpha = _mm_cmpeq_epi8(_mm_min_epu8(a, five), a);
    badAll = _mm_or_si128(badAll, _mm_andnot_si128(_mm_or_si128(isDigit, isAlpha), _mm_set1_epi8(-1)));
    __m128i v = _mm_or_si128(_mm_and_si128(isDigit, d), _mm_andnot_si128(isDigit, _mm_add_epi8(a, ten)));
    // Each 16-bit lane holds hi in its low byte and lo in its high byte.
    __m128i pair = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, lowByte), 4), _mm_srli_epi16(v, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(pair, pair));
  }
  bool ok = _mm_movemask_epi8(badAll) == 0;
  return DecodePairsScalar(s + 2 * i, n - i, out + i) && ok;
#else
  return DecodePairsScalar(s, n, out);
#endif
}

}  // namespace tavrin::celo::detail
