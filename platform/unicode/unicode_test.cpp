#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::unicode {
namespace {

TEST(IsPrint, Table) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {U' ', true},      {U'a', true},     {U'~', true},      {0x00, false},     {0x1F, false},
      {0x7F, false},     {0x85, false},    {0xA0, false},     {0xAD, false},     {0xE9, true},
      {0x0301, true},    {0x0378, false},  {0x200B, false},   {0x2028, false},   {0x20AC, true},
      {0x3000, false},   {0x4E2D, true},   {0xD800, false},   {0xDFFF, false},   {0xE000, false},
      {0xFEFF, false},   {0xFFFD, true},   {0xFFFF, false},   {0x110BD, false},  {0x1D173, false},
      {0x1F600, true},   {0xE0001, false}, {0xF0000, false},  {0x10FFFF, false}, {0x110000, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << "U+" << uint32_t(c.r);
}

TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    size_t want;     // length of the sequence at 0, or 0 when invalid
    char32_t rune;   // when valid
  } cases[] = {
      {"a", 1, U'a'},
      {std::string("\0", 1), 1, 0},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe4\xb8\xad", 3, 0x4E2D},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xff", 0, 0},
      {"\x80", 0, 0},
      {"\xc0\x80", 0, 0},              // overlong NUL
      {"\xc1\xbf", 0, 0},              // overlong
      {"\xe0\x80\xaf", 0, 0},          // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xed\xbf\xbf", 0, 0},          // surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},              // truncated
      {"\xc3", 0, 0},
      {"\xc3\x41", 0, 0},              // not a continuation byte
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    size_t n = DecodeRune(c.in, 0, r);
    EXPECT_EQ(n, c.want) << "input size " << c.in.size();
    if (n) {
      EXPECT_EQ(r, c.rune);
    }
  }
  // A sequence cut by the end of the view is invalid even when the bytes go on.
  std::string_view cut = std::string_view("\xe2\x82\xac", 3).substr(0, 2);
  char32_t r;
  EXPECT_EQ(DecodeRune(cut, 0, r), 0u);
}

}  // namespace
}  // namespace tavrin::unicode
