#include "logg/quote.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavrin::logg {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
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
    r = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    r = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    r = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable means a visible character or the ASCII space: not a control,
// separator other than U+0020, format character, private-use code point or
// non-character.
bool isPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= 0x10FFFF;
}

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that force quotes: controls, space, '=', '"', DEL.
constexpr auto kAsciiNeedsQuote = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c <= ' '; c++) t[c] = true;
  t['='] = t['"'] = t[0x7F] = true;
  return t;
}();

// ASCII bytes written as they are inside quotes.
constexpr auto kAsciiPlain = [] {
  std::array<bool, 128> t{};
  for (int c = ' '; c < 0x7F; c++) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int k = digits - 1; k >= 0; k--) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

}  // namespace

// True when none of the 8 bytes forces quotes or needs decoding: all ASCII,
// none a control, space, '=', '"' or DEL. Checked a word at a time.
inline bool plainWord(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto hasZero = [&](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  if (x & highs) return false;
  if (((x - ones * 0x21) & ~x & highs) != 0) return false;  // a byte below 0x21
  return !hasZero(x ^ (ones * '=')) && !hasZero(x ^ (ones * '"')) && !hasZero(x ^ (ones * 0x7F));
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i + 8 <= s.size()) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (!plainWord(x)) break;
    i += 8;
  }
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (kAsciiNeedsQuote[c]) return true;
      i++;
      continue;
    }
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0 || !isPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80 && kAsciiPlain[c]) {
      size_t j = i + 1;
      while (j < s.size() && static_cast<uint8_t>(s[j]) < 0x80 && kAsciiPlain[static_cast<uint8_t>(s[j])]) j++;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      appendHexEscape(out, 'x', c, 2);
      i++;
      continue;
    }
    if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      appendHexEscape(out, 'u', r, 4);
    } else {
      appendHexEscape(out, 'U', r, 8);
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace tavrin::logg
