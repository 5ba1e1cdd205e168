#pragma once
// Recursive-length-prefix encoding, write side only: what hashing needs.
// Usage: Encoder e; auto l = e.BeginList(); e.Uint(1); e.String(p, n); e.EndList(l);
// or, with the payload's length known first (see Sizer), e.ListHeader(n) and
// the items, which moves nothing.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/celo/types.hpp"

namespace tavrin::celo::rlp {

// Encoded lengths, for writing a list's prefix before its items.
constexpr size_t HeaderSize(size_t payload) {
  size_t k = 1;
  if (payload >= 56)
    for (size_t v = payload; v; v >>= 8) ++k;
  return k;
}
inline size_t StringSize(const uint8_t* p, size_t n) { return n == 1 && p[0] < 0x80 ? 1 : HeaderSize(n) + n; }
inline size_t UintSize(uint64_t v) { return v < 0x80 ? 1 : 1 + size_t(8 - std::countl_zero(v) / 8); }
inline size_t UintSize(const U256& v) {
  size_t n = v.ByteLen();
  return StringSize(v.be.data() + (32 - n), n);
}
// One entry's list payload (address, then the list of keys).
inline size_t AccessTuplePayload(const AccessTuple& t) {
  size_t keys = 33 * t.storageKeys.size();
  return 21 + HeaderSize(keys) + keys;
}
inline size_t AccessListPayload(const celo::AccessList& al) {
  size_t n = 0;
  for (const auto& t : al) {
    size_t p = AccessTuplePayload(t);
    n += HeaderSize(p) + p;
  }
  return n;
}

// Sums what an Encoder would write for the same calls.
struct Sizer {
  size_t n = 0;
  void String(const uint8_t* p, size_t len) { n += StringSize(p, len); }
  void String(const Bytes& b) { String(b.data(), b.size()); }
  template <size_t N, typename Tag>
  void String(const FixedBytes<N, Tag>& v) { String(v.data(), N); }
  void Uint(uint64_t v) { n += UintSize(v); }
  void Uint(const U256& v) { n += UintSize(v); }
  void OptAddress(const std::optional<Address>& a) { n += a ? 21 : 1; }
  void AccessList(const celo::AccessList& al) {
    size_t p = AccessListPayload(al);
    n += HeaderSize(p) + p;
  }
};

// Copies n <= 32 bytes with copies of fixed size, overlapping where n is not
// one of them: numbers are short, and a call to memcpy costs more.
inline void copyShort(uint8_t* out, const uint8_t* p, size_t n) {
  if (n >= 16) {
    std::memcpy(out, p, 16);
    std::memcpy(out + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(out, p, 2);
    std::memcpy(out + n - 2, p + n - 2, 2);
  } else if (n) {
    out[0] = p[0];
  }
}

class Encoder {
 public:
  Encoder() = default;
  // A moved-from encoder is empty and can be written again.
  Encoder(Encoder&& o) noexcept
      : buf_(std::move(o.buf_)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Encoder& operator=(Encoder&& o) noexcept {
    if (this != &o) {
      buf_ = std::move(o.buf_);
      n_ = std::exchange(o.n_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }

  // A byte string: one byte below 0x80 stands for itself, else a length prefix.
  void String(const uint8_t* p, size_t n);
  void String(const Bytes& b) { String(b.data(), b.size()); }
  template <size_t N, typename Tag>
  void String(const FixedBytes<N, Tag>& v) {
    if constexpr (N > 1 && N < 56) {  // a constant prefix and a copy of constant size
      uint8_t* out = room(1 + N);
      out[0] = uint8_t(0x80 + N);
      std::memcpy(out + 1, v.data(), N);
      n_ += 1 + N;
    } else {
      String(v.data(), N);
    }
  }
  // An unsigned number: its big-endian bytes without leading zeros (zero is "").
  // Inline: a transaction's list is mostly numbers.
  void Uint(uint64_t v) {
    if (v < 0x80) {
      Raw(v == 0 ? 0x80 : uint8_t(v));
      return;
    }
    const size_t k = UintSize(v) - 1;
    uint8_t* out = room(9);
    const uint64_t be = __builtin_bswap64(v << (8 * (8 - k)));  // the k bytes first
    out[0] = uint8_t(0x80 + k);
    std::memcpy(out + 1, &be, 8);  // room for all eight; only k are counted
    n_ += 1 + k;
  }
  void Uint(const U256& v) {
    const size_t n = v.ByteLen();
    const uint8_t* p = v.be.data() + (32 - n);
    if (n == 0 || (n == 1 && p[0] < 0x80)) {
      Raw(n ? p[0] : 0x80);
      return;
    }
    uint8_t* out = room(33);
    out[0] = uint8_t(0x80 + n);
    copyShort(out + 1, p, n);
    n_ += 1 + n;
  }
  // An address or, when absent, the empty string.
  void OptAddress(const std::optional<Address>& a) {
    if (a)
      String(*a);
    else
      Raw(0x80);
  }
  void AccessList(const celo::AccessList& al);

  // Lists: the offset returned by BeginList goes to EndList, which writes the
  // prefix and moves the items after it.
  size_t BeginList() const { return n_; }
  void EndList(size_t mark);
  // The prefix of a list whose items, payload bytes in all, come next.
  void ListHeader(size_t payload);

  // Appended raw, e.g. a transaction type byte.
  void Raw(uint8_t b) {
    *room(1) = b;
    ++n_;
  }

  std::span<const uint8_t> bytes() const { return {buf_.get(), n_}; }
  size_t capacity() const { return cap_; }
  Bytes Take() {
    Bytes out(buf_.get(), buf_.get() + n_);
    n_ = 0;
    return out;
  }
  void Reset() { n_ = 0; }

 private:
  // At least k writable bytes at the end; the caller then counts what it wrote.
  uint8_t* room(size_t k) {
    if (cap_ - n_ < k) grow(k);
    return buf_.get() + n_;
  }
  void grow(size_t k);

  // Not a vector: appending writes through a pointer, with no zero fill first.
  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace tavrin::celo::rlp
