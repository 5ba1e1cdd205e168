#include "platform/celo/rlp.hpp"

namespace tavrin::celo::rlp {

namespace {

// Appends the prefix for a payload of n bytes: offset 0x80 strings, 0xc0 lists.
void putHeader(Bytes& out, uint8_t offset, size_t n) {
  if (n < 56) {
    out.push_back(uint8_t(offset + n));
    return;
  }
  uint8_t len[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) len[k++] = uint8_t(v);
  out.push_back(uint8_t(offset + 55 + k));
  while (k) out.push_back(len[--k]);
}

}  // namespace

void Encoder::String(const uint8_t* p, size_t n) {
  if (n == 1 && p[0] < 0x80) {
    buf_.push_back(p[0]);
    return;
  }
  putHeader(buf_, 0x80, n);
  buf_.insert(buf_.end(), p, p + n);
}

void Encoder::Uint(uint64_t v) {
  if (v == 0) {
    buf_.push_back(0x80);
    return;
  }
  if (v < 0x80) {
    buf_.push_back(uint8_t(v));
    return;
  }
  uint8_t b[8];
  int k = 0;
  for (; v; v >>= 8) b[k++] = uint8_t(v);
  buf_.push_back(uint8_t(0x80 + k));
  while (k) buf_.push_back(b[--k]);
}

void Encoder::Uint(const U256& v) {
  size_t n = v.ByteLen();
  String(v.be.data() + (32 - n), n);
}

void Encoder::OptAddress(const std::optional<Address>& a) {
  if (a)
    String(*a);
  else
    buf_.push_back(0x80);
}

void Encoder::AccessList(const celo::AccessList& al) {
  size_t outer = BeginList();
  for (const auto& t : al) {
    size_t entry = BeginList();
    String(t.address);
    size_t keys = BeginList();
    for (const auto& k : t.storageKeys) String(k);
    EndList(keys);
    EndList(entry);
  }
  EndList(outer);
}

size_t Encoder::BeginList() { return buf_.size(); }

void Encoder::EndList(size_t mark) {
  size_t n = buf_.size() - mark;
  uint8_t head[9];
  // Build the prefix aside, then open a gap for it before the payload.
  size_t k;
  if (n < 56) {
    head[0] = uint8_t(0xc0 + n);
    k = 1;
  } else {
    uint8_t len[8];
    int m = 0;
    for (size_t v = n; v; v >>= 8) len[m++] = uint8_t(v);
    head[0] = uint8_t(0xc0 + 55 + m);
    k = 1;
    while (m) head[k++] = len[--m];
  }
  buf_.insert(buf_.begin() + long(mark), head, head + k);
}

}  // namespace tavrin::celo::rlp
