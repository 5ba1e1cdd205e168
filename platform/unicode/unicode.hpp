#pragma once
// Printability of code points and UTF-8 decoding, shared by every place that
// quotes text.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::unicode {

// True for letters, marks, numbers, punctuation and symbols (general
// categories L, M, N, P, S) and the ASCII space; false for controls, other
// separators, format characters, surrogates, private use, unassigned code
// points and values above U+10FFFF. Categories come from the ICU library, so
// they follow its Unicode version.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns its length, or 0
// when the bytes there are not a valid, shortest-form encoding of a scalar
// value (overlongs, surrogates, values above U+10FFFF, truncated sequences).
// Inline: it sits in the logger's per-byte loop.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    r = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace tavrin::unicode
