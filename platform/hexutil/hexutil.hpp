#pragma once
// "0x" hexadecimal quantities and byte strings, both ways.
#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::hexutil {

using Bytes = std::vector<uint8_t>;
using BigInt = boost::multiprecision::cpp_int;

extern const errors::Error ErrEmptyString;    // "empty hex string"
extern const errors::Error ErrMissingPrefix;  // "hex string without 0x prefix"
extern const errors::Error ErrOddLength;      // "hex string of odd length"
extern const errors::Error ErrSyntax;         // "invalid hex string"
extern const errors::Error ErrEmptyNumber;    // "hex string \"0x\""
extern const errors::Error ErrUint64Range;    // "hex number > 64 bits"
extern const errors::Error ErrBig256Range;    // "hex number > 256 bits"

// Byte strings: "0x" (or "0X") then two digits per byte, either case.
errors::Result<Bytes> Decode(std::string_view s);
// Digits only (no prefix), two per byte; appends to out.
errors::Error DecodeDigits(std::string_view digits, Bytes& out);
// Exactly n bytes, for hashes and addresses.
errors::Error DecodeFixed(std::string_view s, uint8_t* out, size_t n);
std::string Encode(const uint8_t* p, size_t n);
inline std::string Encode(const Bytes& b) { return Encode(b.data(), b.size()); }
// Lower-case digits only, two per byte; empty input gives "".
std::string EncodeNoPrefix(const uint8_t* p, size_t n);
inline std::string EncodeNoPrefix(const Bytes& b) { return EncodeNoPrefix(b.data(), b.size()); }

// Quantities: "0x" then at least one digit; leading zeros are tolerated.
errors::Result<uint64_t> DecodeUint64(std::string_view s);
// Unsigned quantity of at most `bits` bits.
errors::Result<BigInt> DecodeBig(std::string_view s, unsigned bits = 256);
std::string EncodeUint64(uint64_t v);
// Lower-case digits without leading zeros; a negative value gets a leading '-'.
std::string EncodeBig(const BigInt& v);

inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavrin::hexutil
