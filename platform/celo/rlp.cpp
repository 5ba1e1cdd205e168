#include "platform/celo/rlp.hpp"

#include <algorithm>

namespace tavrin::celo::rlp {

namespace {

// Writes the prefix for a payload of n bytes (offset 0x80 strings, 0xc0
// lists) and gives its length.
size_t putHeader(uint8_t* out, uint8_t offset, size_t n) {
  if (n < 56) {
    out[0] = uint8_t(offset + n);
    return 1;
  }
  size_t k = HeaderSize(n) - 1;
  out[0] = uint8_t(offset + 55 + k);
  for (size_t i = 0; i < k; ++i) out[k - i] = uint8_t(n >> (8 * i));
  return 1 + k;
}

}  // namespace

void Encoder::grow(size_t k) {
  size_t cap = std::max({cap_ * 2, n_ + k, size_t(256)});
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (n_) std::memcpy(bigger.get(), buf_.get(), n_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

void Encoder::String(const uint8_t* p, size_t n) {
  if (n == 1 && p[0] < 0x80) {
    Raw(p[0]);
    return;
  }
  uint8_t* out = room(9 + n);
  size_t h = putHeader(out, 0x80, n);
  if (n) std::memcpy(out + h, p, n);
  n_ += h + n;
}

void Encoder::AccessList(const celo::AccessList& al) {
  // Every length is known from the counts: prefixes first, nothing moved.
  ListHeader(AccessListPayload(al));
  for (const auto& t : al) {
    ListHeader(AccessTuplePayload(t));
    String(t.address);
    ListHeader(33 * t.storageKeys.size());
    for (const auto& k : t.storageKeys) String(k);
  }
}

void Encoder::ListHeader(size_t payload) { n_ += putHeader(room(9), 0xc0, payload); }

void Encoder::EndList(size_t mark) {
  const size_t n = n_ - mark;
  uint8_t head[9];
  const size_t k = putHeader(head, 0xc0, n);
  room(k);
  uint8_t* at = buf_.get() + mark;
  std::memmove(at + k, at, n);
  std::memcpy(at, head, k);
  n_ += k;
}

}  // namespace tavrin::celo::rlp
