/*
 * Decides whether a logged value needs quotes and writes the quoted form. NeedsQuoting skips
 * leading plain text eight bytes at a time, then goes on byte by byte and decodes UTF-8 where it
 * meets it. AppendQuoted copies runs of plain bytes and escapes the rest. It does not ask whether
 * quotes are needed, so the caller does that first.
 */
#include "logg/quote.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/unicode/unicode.hpp"

namespace tavrin::logg {

namespace {

using unicode::DecodeRune;
using unicode::IsPrint;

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

// Writes the digits from the highest down: 0xa0 with 4 digits gives 00a0.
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
  // A zero byte borrows in the subtraction and ends with its high bit set. XOR with a repeated
  // character turns each match into such a zero byte.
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
    // Copied because the data may not be aligned for a uint64_t. Byte order does not matter, as
    // the eight bytes are tested alike.
    std::memcpy(&x, s.data() + i, 8);
    // Not yet a reason to quote: the word may hold printable non-ASCII text, so the loop below
    // decides from here.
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
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0 || !IsPrint(r)) return true;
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
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Escapes one byte and resumes at the next, so the cut sequence e2 82 comes out as \xe2\x82.
      appendHexEscape(out, 'x', c, 2);
      i++;
      continue;
    }
    if (IsPrint(r)) {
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
