// Any text, quoted, reads back to itself, and the quoted form holds only
// printable characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logg/quote.hpp"

namespace {

// Capital digits return -1 as well, so an escape written as \xFF would stop the run in unquote.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Picks the UTF-8 length by range: 0xE9 is below 0x800, so it becomes the two bytes 0xC3 (0xC0 |
// 3) and 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The strict reverse of AppendQuoted: an escape outside the switch aborts instead of being passed
// through.
std::string unquote(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  std::string out;
  // The bounds leave out both outer quotes: for a quoted single letter of size 3, only i = 1 is
  // visited.
  for (size_t i = 1; i + 1 < q.size(); i++) {
    char c = q[i];
    if (c == '"') std::abort();  // a bare quote inside
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = q[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          // An escape cut short meets the closing quote, which is no hex digit, so the abort comes
          // before i can pass the end.
          int d = hexVal(q[++i]);
          if (d < 0) std::abort();
          v = v * 16 + static_cast<uint32_t>(d);
        }
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          appendUtf8(out, v);
        }
        break;
      }
      default:
        std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string q;
  tavrin::logg::AppendQuoted(q, s);
  if (unquote(q) != s) std::abort();
  // A bare value never holds what would end or split it.
  if (!tavrin::logg::NeedsQuoting(s)) {
    for (char c : s) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would
      // count as control characters.
      if (c == ' ' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  return 0;
}
