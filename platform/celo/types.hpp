#pragma once
// Fixed-size chain values (hashes, addresses, blooms) and the 256-bit word
// that transactions keep their amounts in.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/celo/hexfast.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::celo {

using Bytes = hexutil::Bytes;
using BigInt = hexutil::BigInt;

// N bytes, written as "0x" and 2N lower-case digits. Tag keeps the kinds apart.
template <size_t N, typename Tag>
struct FixedBytes {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};

  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return N; }

  std::string Hex() const { return hexutil::Encode(bytes.data(), N); }
  bool IsZero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  }

  // Exactly N bytes in "0x" form (either case of digit).
  static errors::Result<FixedBytes> FromHex(std::string_view s) {
    FixedBytes v;
    if (auto err = hexutil::DecodeFixed(s, v.bytes.data(), N)) return {{}, err};
    return {v, {}};
  }
  // The last N bytes of b, left-padded with zeros when b is shorter.
  static FixedBytes FromBytes(const uint8_t* p, size_t n) {
    FixedBytes v;
    if (n > N) {
      p += n - N;
      n = N;
    }
    if (n) std::memcpy(v.bytes.data() + (N - n), p, n);
    return v;
  }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

struct HashTag {};
struct AddressTag {};
struct BloomTag {};
struct NonceTag {};

using Hash = FixedBytes<32, HashTag>;        // Keccak-256 digests, roots, storage keys
using Address = FixedBytes<20, AddressTag>;  // accounts
using Bloom = FixedBytes<256, BloomTag>;     // log blooms
using BlockNonce = FixedBytes<8, NonceTag>;  // the proof-of-work nonce of a header

// An unsigned 256-bit number kept as 32 big-endian bytes: cheap to decode,
// compare and encode. BigInt at the edges.
struct U256 {
  std::array<uint8_t, 32> be{};

  U256() = default;
  explicit U256(uint64_t v) {
    for (int i = 0; i < 8; ++i) be[31 - i] = uint8_t(v >> (8 * i));
  }
  bool IsZero() const {
    return std::all_of(be.begin(), be.end(), [](uint8_t b) { return b == 0; });
  }
  // Number of significant bytes (0 for zero).
  size_t ByteLen() const {
    // Eight bytes a step: the encoder asks this of every amount it writes.
    for (size_t w = 0; w < 32; w += 8) {
      uint64_t x;
      std::memcpy(&x, be.data() + w, 8);
      if (!x) continue;
      size_t lead = std::endian::native == std::endian::little ? size_t(std::countr_zero(x)) / 8
                                                               : size_t(std::countl_zero(x)) / 8;
      return 32 - w - lead;
    }
    return 0;
  }
  // True when the value fits in 64 bits; Low64 is then the value.
  bool IsUint64() const { return ByteLen() <= 8; }
  uint64_t Low64() const {
    uint64_t v = 0;
    for (int i = 24; i < 32; ++i) v = v << 8 | be[i];
    return v;
  }
  BigInt ToBig() const;
  // Fails for a negative value or one over 256 bits.
  static errors::Result<U256> FromBig(const BigInt& v);
  // "0x" quantity of at most 256 bits (leading zeros tolerated, either case).
  static errors::Result<U256> FromHex(std::string_view s);
  // The same, into this word: zero on an error. Decoders use it to write the
  // digits where the word lives, not through a copy. The common forms are
  // inline: a quantity of at most 16 digits (prices, gas, v, chain ids) and
  // one of 64 (r, s), each written in whole words.
  errors::Error SetHex(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
      if (uint64_t v; s.size() <= 18) {
        if (detail::DecodeQuantity16(s.data() + 2, s.size() - 2, v)) {
          // Word stores straight into the value: a word array built on the
          // stack and copied as a whole stalls on its own stores.
          const uint64_t zero = 0, low = __builtin_bswap64(v);
          std::memcpy(be.data(), &zero, 8);
          std::memcpy(be.data() + 8, &zero, 8);
          std::memcpy(be.data() + 16, &zero, 8);
          std::memcpy(be.data() + 24, &low, 8);
          return {};
        }
      } else if (s.size() == 66 && detail::DecodePairs(s.data() + 2, 32, be.data())) {
        return {};
      }
    }
    return setHexSlow(s);
  }
  // Lower-case quantity form, "0x0" for zero.
  std::string Hex() const;

  friend bool operator==(const U256&, const U256&) = default;
  friend auto operator<=>(const U256&, const U256&) = default;

 private:
  errors::Error setHexSlow(std::string_view s);
};

// Hash and address of a text form that must be exact (full length, "0x").
inline errors::Result<Hash> HexToHash(std::string_view s) { return Hash::FromHex(s); }
inline errors::Result<Address> HexToAddress(std::string_view s) { return Address::FromHex(s); }

// One access-list entry: an address and the storage keys the transaction touches.
struct AccessTuple {
  Address address;
  std::vector<Hash> storageKeys;
  friend bool operator==(const AccessTuple&, const AccessTuple&) = default;
};
using AccessList = std::vector<AccessTuple>;

}  // namespace tavrin::celo

template <size_t N, typename Tag>
struct std::hash<tavrin::celo::FixedBytes<N, Tag>> {
  size_t operator()(const tavrin::celo::FixedBytes<N, Tag>& v) const noexcept {
    // The values are digests or addresses: their bytes are already spread out.
    size_t h = 0;
    std::memcpy(&h, v.bytes.data() + (N - std::min(N, sizeof h)), std::min(N, sizeof h));
    return h;
  }
};

template <size_t N, typename Tag>
struct fmt::formatter<tavrin::celo::FixedBytes<N, Tag>> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const tavrin::celo::FixedBytes<N, Tag>& v, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(v.Hex(), ctx);
  }
};

template <>
struct fmt::formatter<tavrin::celo::U256> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const tavrin::celo::U256& v, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(v.Hex(), ctx);
  }
};
