/*
 * Converts the 32-byte big-endian word to and from arbitrary-precision integers and hexadecimal
 * text. Output skips leading zero bytes; input is right-aligned in the word, so 1 sits in the last
 * byte. Text arrives through SetHex, whose inline fast paths hand whatever they do not accept to
 * setHexSlow, and that is where the error for a malformed string is chosen.
 */
#include "platform/celo/types.hpp"

#include "platform/celo/hexfast.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <cstring>

namespace tavrin::celo {

BigInt U256::ToBig() const {
  BigInt v;
  size_t i = 0;
  while (i < 32 && be[i] == 0) ++i;
  if (i == 32) return v;
  boost::multiprecision::import_bits(v, be.begin() + long(i), be.end(), 8, true);
  return v;
}

errors::Result<U256> U256::FromBig(const BigInt& v) {
  if (v < 0) return {{}, errors::New("negative value for a 256-bit unsigned number")};
  // Zero must leave before msb, which does not accept it.
  if (v == 0) return {U256{}, {}};
  if (boost::multiprecision::msb(v) >= 256) return {{}, hexutil::ErrBig256Range};
  std::vector<uint8_t> out;
  out.reserve(32);
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
  U256 r;
  std::memcpy(r.be.data() + (32 - out.size()), out.data(), out.size());
  return {r, {}};
}

errors::Result<U256> U256::FromHex(std::string_view s) {
  U256 r;
  if (auto err = r.SetHex(s)) return {{}, err};
  return {r, {}};
}

errors::Error U256::setHexSlow(std::string_view s) {
  // The 64-digit fast path decodes straight into this word, so a failed attempt may have left
  // bytes behind.
  be = {};
  if (s.empty()) return hexutil::ErrEmptyString;
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return hexutil::ErrMissingPrefix;
  s.remove_prefix(2);
  if (s.empty()) return hexutil::ErrEmptyNumber;
  size_t lead = 0;
  while (lead + 1 < s.size() && s[lead] == '0') ++lead;
  s.remove_prefix(lead);
  if (s.size() > 64) {
    // Junk reads as junk before it reads as too wide.
    for (char c : s)
      if (detail::kHexValue[uint8_t(c)] == 0xff) return hexutil::ErrSyntax;
    return hexutil::ErrBig256Range;
  }
  size_t odd = s.size() & 1, n = s.size() / 2;
  // For "0xabc" n is 1: out is the last byte and takes bc, while the odd digit a goes one byte
  // before it.
  uint8_t* out = be.data() + (32 - n);
  if (odd) {
    uint8_t top = detail::kHexValue[uint8_t(s[0])];
    if (top == 0xff) return hexutil::ErrSyntax;
    out[-1] = top;
  }
  if (!detail::DecodePairs(s.data() + odd, n, out)) {
    be = {};
    return hexutil::ErrSyntax;
  }
  return {};
}

std::string U256::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t i = 0;
  while (i < 32 && be[i] == 0) ++i;
  if (i == 32) return "0x0";
  std::string s = "0x";
  s.reserve(2 + 2 * (32 - i));
  // The first digit is dropped when zero: bytes 01 00 give "0x100".
  if (be[i] >> 4) s += kDigits[be[i] >> 4];
  s += kDigits[be[i] & 15];
  for (++i; i < 32; ++i) {
    s += kDigits[be[i] >> 4];
    s += kDigits[be[i] & 15];
  }
  return s;
}

}  // namespace tavrin::celo
