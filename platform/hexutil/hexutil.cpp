#include "platform/hexutil/hexutil.hpp"

namespace tavrin::hexutil {

const errors::Error ErrEmptyString = errors::New("empty hex string");
const errors::Error ErrMissingPrefix = errors::New("hex string without 0x prefix");
const errors::Error ErrOddLength = errors::New("hex string of odd length");
const errors::Error ErrSyntax = errors::New("invalid hex string");
const errors::Error ErrEmptyNumber = errors::New("hex string \"0x\"");
const errors::Error ErrUint64Range = errors::New("hex number > 64 bits");
const errors::Error ErrBig256Range = errors::New("hex number > 256 bits");

namespace {

constexpr char kDigits[] = "0123456789abcdef";

errors::Error stripPrefix(std::string_view& s) {
  if (s.empty()) return ErrEmptyString;
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return ErrMissingPrefix;
  s.remove_prefix(2);
  return {};
}

// Digits of a quantity after the prefix, leading zeros dropped.
errors::Error quantityDigits(std::string_view& s) {
  if (auto err = stripPrefix(s)) return err;
  if (s.empty()) return ErrEmptyNumber;
  for (char c : s)
    if (digitValue(c) < 0) return ErrSyntax;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return {};
}

}  // namespace

errors::Error DecodeDigits(std::string_view d, Bytes& out) {
  if (d.size() % 2) return ErrOddLength;
  size_t base = out.size();
  out.resize(base + d.size() / 2);
  for (size_t i = 0; i < d.size(); i += 2) {
    int hi = digitValue(d[i]), lo = digitValue(d[i + 1]);
    if (hi < 0 || lo < 0) {
      out.resize(base);
      return ErrSyntax;
    }
    out[base + i / 2] = uint8_t(hi << 4 | lo);
  }
  return {};
}

errors::Result<Bytes> Decode(std::string_view s) {
  if (auto err = stripPrefix(s)) return {{}, err};
  Bytes b;
  b.reserve(s.size() / 2);
  if (auto err = DecodeDigits(s, b)) return {{}, err};
  return {std::move(b), {}};
}

errors::Error DecodeFixed(std::string_view s, uint8_t* out, size_t n) {
  if (auto err = stripPrefix(s)) return err;
  if (s.size() % 2) return ErrOddLength;
  if (s.size() != 2 * n)
    return errors::Errorf("hex string has length {}, want {} for a {}-byte value", s.size(), 2 * n, n);
  for (size_t i = 0; i < n; ++i) {
    int hi = digitValue(s[2 * i]), lo = digitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return ErrSyntax;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return {};
}

namespace {
void writeDigits(const uint8_t* p, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
}
}  // namespace

std::string Encode(const uint8_t* p, size_t n) {
  std::string s(2 + 2 * n, '0');
  s[1] = 'x';
  writeDigits(p, n, s.data() + 2);
  return s;
}

std::string EncodeNoPrefix(const uint8_t* p, size_t n) {
  std::string s(2 * n, '0');
  writeDigits(p, n, s.data());
  return s;
}

errors::Result<uint64_t> DecodeUint64(std::string_view s) {
  if (auto err = quantityDigits(s)) return {0, err};
  if (s.size() > 16) return {0, ErrUint64Range};
  uint64_t v = 0;
  for (char c : s) v = v << 4 | uint64_t(digitValue(c));
  return {v, {}};
}

errors::Result<BigInt> DecodeBig(std::string_view s, unsigned bits) {
  if (auto err = quantityDigits(s)) return {0, err};
  if (s.size() * 4 > bits + 3) {
    // More digits than the width allows even with a small top digit.
    return {0, bits == 64 ? ErrUint64Range : bits == 256 ? ErrBig256Range
                                                         : errors::Errorf("hex number > {} bits", bits)};
  }
  BigInt v = 0;
  for (char c : s) v = (v << 4) | unsigned(digitValue(c));
  if (v != 0 && boost::multiprecision::msb(v) >= bits)
    return {0, bits == 64 ? ErrUint64Range : bits == 256 ? ErrBig256Range
                                                         : errors::Errorf("hex number > {} bits", bits)};
  return {std::move(v), {}};
}

std::string EncodeUint64(uint64_t v) {
  char buf[19];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 15];
    v >>= 4;
  } while (v);
  std::string s = "0x";
  while (n) s += buf[--n];
  return s;
}

// GCC 12 reports an impossible overlap in std::string's prefix insertion (a
// known false positive of its -Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string EncodeBig(const BigInt& v) {
  if (v < 0) return "-" + EncodeBig(-v);
  if (v == 0) return "0x0";
  std::string digits;
  BigInt x = v;
  while (x != 0) {
    digits += kDigits[static_cast<unsigned>(x & 15)];
    x >>= 4;
  }
  return "0x" + std::string(digits.rbegin(), digits.rend());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tavrin::hexutil
