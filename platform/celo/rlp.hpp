#pragma once
// Recursive-length-prefix encoding, write side only: what hashing needs.
// Usage: Encoder e; auto l = e.BeginList(); e.Uint(1); e.String(p, n); e.EndList(l);
#include <cstddef>
#include <cstdint>

#include "platform/celo/types.hpp"

namespace tavrin::celo::rlp {

class Encoder {
 public:
  // A byte string: one byte below 0x80 stands for itself, else a length prefix.
  void String(const uint8_t* p, size_t n);
  void String(const Bytes& b) { String(b.data(), b.size()); }
  template <size_t N, typename Tag>
  void String(const FixedBytes<N, Tag>& v) { String(v.data(), N); }
  // An unsigned number: its big-endian bytes without leading zeros (zero is "").
  void Uint(uint64_t v);
  void Uint(const U256& v);
  // An address or, when absent, the empty string.
  void OptAddress(const std::optional<Address>& a);
  void AccessList(const celo::AccessList& al);

  // Lists: the offset returned by BeginList goes to EndList, which writes the prefix.
  size_t BeginList();
  void EndList(size_t mark);

  // Appended raw, e.g. a transaction type byte.
  void Raw(uint8_t b) { buf_.push_back(b); }

  const Bytes& bytes() const { return buf_; }
  Bytes Take() { return std::move(buf_); }
  void Reset() { buf_.clear(); }

 private:
  Bytes buf_;
};

}  // namespace tavrin::celo::rlp
