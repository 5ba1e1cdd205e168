// Value types, RLP, Keccak and blocks.
#include <crypto++/keccak.h>
#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "platform/celo/celo.hpp"
#include "platform/celo/hexfast.hpp"
#include "platform/celo/rlp.hpp"

namespace tavrin::celo {
namespace {

TEST(Keccak, OriginalPadding) {
  // A null pointer with length 0 is a legal input. Both digests are those of the original Keccak
  // padding; SHA3-256 as standardised pads differently and gives other values for the same text.
  EXPECT_EQ(Keccak256(nullptr, 0).Hex(), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(Keccak256(abc).Hex(), "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// The wide digit pairs against the one-at-a-time table on every length the
// decoders meet, every digit, and a bad character at each place.
TEST(HexFast, PairsMatchTheTable) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t n = 0; n <= 80; ++n) {
    std::string s(2 * n, '0');
    // The step of 7 shares no factor with the 22 digits, so any string of 22 or more characters
    // holds them all, in both cases. Adding n shifts the starting digit from one length to the
    // next.
    for (size_t k = 0; k < s.size(); ++k) s[k] = digits[(k * 7 + n) % digits.size()];
    // One byte more than needed: it keeps data() usable for n = 0, and since the whole vectors are
    // compared, a nonzero byte written past the end by one decoder shows as a mismatch.
    std::vector<uint8_t> want(n + 1), got(n + 1);
    ASSERT_TRUE(detail::DecodePairsScalar(s.data(), n, want.data()));
    ASSERT_TRUE(detail::DecodePairs(s.data(), n, got.data())) << n;
    EXPECT_EQ(want, got) << n;
    // The bad characters sit right beside the valid ranges ('/' and ':' around the decimal digits,
    // '@' and '`' before the letters, 'G' and 'g' after them). Others have the high bit set: 0xc1
    // is 'A' and 0xe6 is 'f' with that bit added, which a decoder that masks it off would accept.
    for (size_t at = 0; at < s.size(); ++at)
      for (char bad : {'g', 'G', 'x', '/', ':', '@', '`', ' ', '\0', '\x80', '\xc1', '\xe6', '\xff'}) {
        std::string t = s;
        t[at] = bad;
        EXPECT_FALSE(detail::DecodePairs(t.data(), n, got.data())) << n << " " << at << " " << int(uint8_t(bad));
      }
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all += {char(c), '0'};
  std::vector<uint8_t> out(256);
  for (int c = 0; c < 256; ++c) {
    bool want = detail::kHexValue[size_t(c)] != 0xff;
    EXPECT_EQ(detail::DecodePairs(all.data() + 2 * c, 1, out.data()), want) << c;
    // The same character is tried inside a 16-byte input, as the high digit of byte c % 16, so
    // that a wide path sees it in different lanes. For 'a' (97) that is byte 1, and the expected
    // output there is 0xa0.
    std::string wide(32, '0');
    wide[2 * size_t(c % 16)] = char(c);
    EXPECT_EQ(detail::DecodePairs(wide.data(), 16, out.data()), want) << c;
    if (want) {
      EXPECT_EQ(out[size_t(c % 16)], uint8_t(detail::kHexValue[size_t(c)] << 4)) << c;
    }
  }
}

// The many-at-a-time hashes against Crypto++ on every length from 0 to 300
// and a few large ones, in groups of every size and of mixed lengths, so that
// messages end after different blocks of a shared permutation.
TEST(Keccak, ManyMatchOneAtATime) {
  auto reference = [](const uint8_t* p, size_t n) {
    CryptoPP::Keccak_256 k;
    Hash h;
    k.Update(p, n);
    k.Final(h.data());
    return h;
  };
  std::vector<uint8_t> text(9100);
  // The i >> 8 term breaks the 256-byte period the rest would have, so blocks read from the wrong
  // offset do not look alike.
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * 131 + 7 + (i >> 8));
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 300; ++n) lens.push_back(n);
  // Keccak-256 absorbs 136 bytes a block, and 408, 544, 1088 and 8704 are exact multiples. At a
  // multiple the padding needs a block of its own, while one byte less still fits it in the last
  // block.
  for (size_t n : {407, 408, 543, 544, 1000, 1088, 1089, 4096, 4999, 8703, 8704, 9000}) lens.push_back(n);
  for (size_t group = 1; group <= 19; ++group) {
    for (size_t from = 0; from < lens.size(); from += group) {
      size_t count = std::min(group, lens.size() - from);
      std::vector<const uint8_t*> p;
      std::vector<size_t> n;
      for (size_t k = 0; k < count; ++k) {
        // Mixed lengths: every other one from the far end of the list.
        size_t len = k % 2 ? lens[lens.size() - 1 - (from + k) % lens.size()] : lens[from + k];
        // Start offsets of 0 to 6 bytes make the inputs unaligned. The text must stay at least 6
        // bytes longer than the longest length: 9000 + 6 is within 9100.
        p.push_back(text.data() + (from + k) % 7);
        n.push_back(len);
      }
      // With a group of 2 the first call hashes lengths 0 and 8704 together, so one message is
      // finished after a single block while its neighbour still needs 65.
      std::vector<Hash> got(count);
      Keccak256Many(p.data(), n.data(), count, got.data());
      for (size_t k = 0; k < count; ++k) ASSERT_EQ(got[k], reference(p[k], n[k])) << group << " " << n[k];
    }
  }
  // A count of zero must return without touching the null arrays.
  Keccak256Many(nullptr, nullptr, 0, nullptr);
}

// Significant bytes and the low word, with the top byte at every place.
TEST(U256, ByteLenAtEveryPlace) {
  EXPECT_EQ(U256{}.ByteLen(), 0u);
  for (size_t top = 0; top < 32; ++top)
    for (uint8_t b : {uint8_t(1), uint8_t(0x80), uint8_t(0xff)}) {
      U256 v;
      v.be[top] = b;
      // A second nonzero byte at the far end catches a count taken from the wrong side, which
      // would give 1. The limit of IsUint64 falls between top = 24 (8 bytes) and top = 23 (9
      // bytes).
      if (top < 31) v.be[31] = 1;
      EXPECT_EQ(v.ByteLen(), 32 - top) << top << " " << int(b);
      EXPECT_EQ(v.IsUint64(), top >= 24) << top;
    }
}

TEST(U256, TextAndBigIntForms) {
  struct Case {
    const char* in;
    const char* hex;  // null: an error
  };
  const std::string max = "0x" + std::string(64, 'f');
  const std::string over = "0x1" + std::string(64, '0');
  // Length alone is no error: these 101 digits reduce to a single 1 once the leading zeros are
  // stripped. The value in over has 65 digits that all count, so it is out of range.
  const std::string padded = "0x" + std::string(100, '0') + "1";
  const std::string lateJunk = "0x" + std::string(40, 'a') + "g0";  // after digits were written
  // The word-at-a-time forms: at most 16 digits, and exactly 64.
  std::string digits64;
  for (int i = 0; i < 4; ++i) digits64 += "0123456789abcdef";
  const std::string full = "0x" + digits64, fullOut = "0x" + digits64.substr(1);
  // The 64-digit fast path fails here on its last pair, after it may have written earlier bytes,
  // and the slow path must still leave zero.
  const std::string fullJunk = "0x" + std::string(63, 'a') + "g";
  // The fast paths take a lower-case 'x' only, so this 64-digit form goes through the slow one.
  const std::string fullUpper = "0X" + std::string(63, '0') + "1";
  const std::vector<Case> cases = {
      {"0x0", "0x0"},         {"0x00", "0x0"},       {"0x1", "0x1"},        {"0xABCdef", "0xabcdef"},
      {"0x0100", "0x100"},    {max.c_str(), max.c_str()}, {padded.c_str(), "0x1"}, {over.c_str(), nullptr},
      {"0x", nullptr},        {"", nullptr},         {"12", nullptr},       {"0xg", nullptr},
      {"0x-1", nullptr},      {"0x 1", nullptr},     {"0x1g", nullptr},     {lateJunk.c_str(), nullptr},
      {"0x0123456789abcdef", "0x123456789abcdef"},  {"0xffffffffffffffff", "0xffffffffffffffff"},
      {"0x10000000000000000", "0x10000000000000000"}, {"0x12345678g0abcdef", nullptr},
      {full.c_str(), fullOut.c_str()}, {fullJunk.c_str(), nullptr}, {fullUpper.c_str(), "0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [v, err] = U256::FromHex(c.in);
    // Starting from 7 rather than zero exposes an error path that leaves the old value in place,
    // because FromHex returns a zero value with its error.
    U256 in(7);  // in place: the same word, or zero and the same error
    auto inErr = in.SetHex(c.in);
    EXPECT_EQ(inErr.Text(), err.Text());
    EXPECT_EQ(in, v);
    if (!c.hex) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.Hex(), c.hex);
    EXPECT_EQ(hexutil::EncodeBig(v.ToBig()), c.hex);
    // The integer form carries no leading zero bytes, so the way back works only if FromBig
    // right-aligns what it is given.
    auto [back, berr] = U256::FromBig(v.ToBig());
    EXPECT_FALSE(berr);
    EXPECT_EQ(back, v);
  }
  EXPECT_TRUE(errors::Is(U256::FromHex(over).err, hexutil::ErrBig256Range));
  // 2^256 is the smallest value refused: its top bit has index 256, while the highest index that
  // fits is 255.
  EXPECT_TRUE(U256::FromBig(BigInt(1) << 256).err);
  EXPECT_TRUE(U256::FromBig(BigInt(-1)).err);
  EXPECT_EQ(U256(0x1234).Low64(), 0x1234u);
  EXPECT_TRUE(U256(~uint64_t{0}).IsUint64());
  EXPECT_FALSE(U256::FromHex("0x10000000000000000").value.IsUint64());
  // The comparison goes byte by byte from the front, which is numeric order only because the bytes
  // are big-endian: 256 has its 1 one place earlier than 1 does.
  EXPECT_LT(U256(1), U256(256));
}

TEST(FixedBytes, HexFormsAndKeys) {
  auto [h, err] = Hash::FromHex("0x62F27CC16B37C16F6791614BF5320CBA1EB5615496B0A61EDCB79535063A2CEB");
  ASSERT_FALSE(err);
  EXPECT_EQ(h.Hex(), "0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb");
  EXPECT_EQ(fmt::format("{}", h), h.Hex());
  // In turn: too short, no prefix, one digit missing, one byte too many, and a bad last digit.
  // FromHex neither pads nor truncates.
  for (const char* bad : {"0x62f2", "62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb",
                          "0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ce",
                          "0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2cebff",
                          "0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2cez"})
    EXPECT_TRUE(Hash::FromHex(bad).err) << bad;
  // Text of 32 bytes is refused for an address, whereas FromBytes below accepts the same length
  // and drops the first 12 bytes.
  EXPECT_TRUE(Address::FromHex(h.Hex()).err);
  Address a = Address::FromBytes(h.data(), 32);  // the last 20 bytes
  EXPECT_EQ(a.Hex(), "0xf5320cba1eb5615496b0a61edcb79535063a2ceb");
  EXPECT_TRUE(Address{}.IsZero());
  EXPECT_FALSE(a.IsZero());

  std::unordered_set<Hash> set{h, Hash{}};
  std::map<Address, int> byAddr{{a, 1}, {Address{}, 2}};
  EXPECT_EQ(set.size(), 2u);
  // Ordering is by bytes, so the zero address comes first although it was listed second.
  EXPECT_EQ(byAddr.begin()->second, 2);
}

std::string rep(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Bytes encodeWith(void (*f)(rlp::Encoder&)) {
  rlp::Encoder e;
  f(e);
  return e.Take();
}

TEST(Rlp, Encodings) {
  struct Case {
    const char* name;
    void (*f)(rlp::Encoder&);
    std::string hex;
  };
  // The cases sit on the RLP boundaries. A payload of 55 bytes still has its length in the prefix
  // (0x80 + 55 = 0xb7), and 56 needs a length byte (0xb8 0x38). The access list crosses the same
  // boundary between two levels: address and key list take 21 + 34 = 55 bytes, hence 0xf7, and the
  // list around that entry holds 56, hence 0xf8 0x38.
  const std::vector<Case> cases = {
      {"empty string", [](rlp::Encoder& e) { e.String(Bytes{}); }, "0x80"},
      {"byte 0x00", [](rlp::Encoder& e) { e.String(Bytes{0}); }, "0x00"},
      {"byte 0x7f", [](rlp::Encoder& e) { e.String(Bytes{0x7f}); }, "0x7f"},
      {"byte 0x80", [](rlp::Encoder& e) { e.String(Bytes{0x80}); }, "0x8180"},
      {"55 bytes", [](rlp::Encoder& e) { e.String(Bytes(55, 1)); }, "0xb7" + rep("01", 55)},
      {"56 bytes", [](rlp::Encoder& e) { e.String(Bytes(56, 0)); }, "0xb838" + std::string(112, '0')},
      {"1024 bytes", [](rlp::Encoder& e) { e.String(Bytes(1024, 0)); }, "0xb90400" + std::string(2048, '0')},
      {"uint 0", [](rlp::Encoder& e) { e.Uint(uint64_t{0}); }, "0x80"},
      {"uint 15", [](rlp::Encoder& e) { e.Uint(uint64_t{15}); }, "0x0f"},
      {"uint 1024", [](rlp::Encoder& e) { e.Uint(uint64_t{1024}); }, "0x820400"},
      {"uint max", [](rlp::Encoder& e) { e.Uint(~uint64_t{0}); }, "0x88ffffffffffffffff"},
      {"u256 0", [](rlp::Encoder& e) { e.Uint(U256()); }, "0x80"},
      {"u256 127", [](rlp::Encoder& e) { e.Uint(U256(127)); }, "0x7f"},
      {"u256 128", [](rlp::Encoder& e) { e.Uint(U256(128)); }, "0x8180"},
      {"no address", [](rlp::Encoder& e) { e.OptAddress(std::nullopt); }, "0x80"},
      {"empty list", [](rlp::Encoder& e) { e.EndList(e.BeginList()); }, "0xc0"},
      {"set of three",
       [](rlp::Encoder& e) {  // [ [], [[]], [ [], [[]] ] ]
         // BeginList returns a mark that EndList needs, so nested lists close innermost first. The
         // three members encode to 1, 2 and 4 bytes, which makes the outer prefix 0xc0 + 7.
         auto l = e.BeginList();
         e.EndList(e.BeginList());
         auto a = e.BeginList();
         e.EndList(e.BeginList());
         e.EndList(a);
         auto b = e.BeginList();
         e.EndList(e.BeginList());
         auto c = e.BeginList();
         e.EndList(e.BeginList());
         e.EndList(c);
         e.EndList(b);
         e.EndList(l);
       },
       "0xc7c0c1c0c3c0c1c0"},
      {"long list",
       [](rlp::Encoder& e) {
         auto l = e.BeginList();
         for (int i = 0; i < 60; ++i) e.Uint(uint64_t{1});
         e.EndList(l);
       },
       "0xf83c" + rep("01", 60)},
      {"access list",
       [](rlp::Encoder& e) { e.AccessList({{Address{}, {Hash{}}}}); },
       "0xf838f7940000000000000000000000000000000000000000e1a0" + std::string(64, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(hexutil::Encode(encodeWith(c.f)), c.hex) << c.name;

  rlp::Encoder from;
  from.String(Bytes(300, 1));
  rlp::Encoder to(std::move(from));
  // 300 bytes of payload plus a 3-byte prefix: 0xb9 and the two length bytes 0x01 0x2c.
  EXPECT_EQ(to.bytes().size(), 303u);
  from.Uint(uint64_t{1024});  // moved from: empty, and written again
  EXPECT_EQ(hexutil::Encode(from.Take()), "0x820400");
  // Take has just emptied the source, so the assignment must also discard the 303 bytes the target
  // held.
  to = std::move(from);
  EXPECT_TRUE(to.bytes().empty());
  to.Raw(7);
  EXPECT_EQ(hexutil::Encode(to.Take()), "0x07");
}

// Numbers of every length, byte strings about each prefix boundary and access
// lists of several shapes: the encoding is the plain form, the sizer counts
// what the encoder writes, and a list written from its known length is the
// one EndList makes.
TEST(Rlp, EveryLengthAndTheSizerAgrees) {
  // An independent reference for the encoder. For 256 bytes the length is 01 00, two bytes, so the
  // prefix is 0xb7 + 2 = 0xb9. The test for n == 1 comes first, so p is not read when n is 0.
  auto plain = [](const uint8_t* p, size_t n) {  // the rule, byte by byte
    Bytes out;
    if (n == 1 && p[0] < 0x80) return Bytes{p[0]};
    if (n < 56) {
      out.push_back(uint8_t(0x80 + n));
    } else {
      Bytes len;
      for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
      out.push_back(uint8_t(0xb7 + len.size()));
      out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), p, p + n);
    return out;
  };
  // The write callback is generic because it runs once on an Encoder and once on a Sizer; both
  // must offer the same calls.
  auto check = [](const Bytes& want, auto write) {
    rlp::Encoder e;
    rlp::Sizer z;
    e.Raw(0xaa);  // not at the start of the buffer
    write(e);
    write(z);
    Bytes got(e.bytes().begin() + 1, e.bytes().end());
    EXPECT_EQ(hexutil::Encode(got), hexutil::Encode(want));
    EXPECT_EQ(z.n, want.size());
  };
  for (size_t n = 0; n <= 32; ++n)
    for (uint8_t top : {0x01, 0x7f, 0x80, 0xff}) {
      SCOPED_TRACE(testing::Message() << n << " bytes from " << int(top));
      U256 v;
      // The top byte decides the significant length, so it is never zero; later bytes may be
      // anything. With n = 0 the word stays zero and must encode as an empty string.
      for (size_t i = 0; i < n; ++i) v.be[32 - n + i] = i ? uint8_t(i * 37) : top;
      check(plain(v.be.data() + 32 - n, n), [&](auto& s) { s.Uint(v); });
      if (n <= 8) check(plain(v.be.data() + 32 - n, n), [&](auto& s) { s.Uint(v.Low64()); });
    }
  for (size_t n : {0, 1, 2, 55, 56, 57, 255, 256, 65535, 65536, 70000}) {
    SCOPED_TRACE(n);
    // The fill byte matters for one-byte strings: 0x00 and 0x7f stand for themselves, 0x80 gets a
    // prefix.
    for (uint8_t b : {0x00, 0x7f, 0x80}) {
      Bytes data(n, b);
      check(plain(data.data(), n), [&](auto& s) { s.String(data); });
    }
  }
  Address a;
  a.bytes[19] = 9;
  for (size_t tuples : {0, 1, 3})
    for (size_t keys : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << tuples << " entries of " << keys << " keys");
      // The key counts choose the prefix forms: an entry's payload is 22 bytes without keys, 55
      // with one (the longest short form) and 89 with two, where the key list itself is also in
      // long form.
      AccessList al(tuples, AccessTuple{a, std::vector<Hash>(keys, Hash{})});
      rlp::Encoder ref;  // by EndList, which needs no length first
      size_t outer = ref.BeginList();
      for (const auto& t : al) {
        size_t entry = ref.BeginList();
        ref.String(t.address);
        size_t list = ref.BeginList();
        for (const auto& k : t.storageKeys) ref.String(k);
        ref.EndList(list);
        ref.EndList(entry);
      }
      ref.EndList(outer);
      check(Bytes(ref.bytes().begin(), ref.bytes().end()), [&](auto& s) { s.AccessList(al); });
    }
}

TEST(Block, HeaderBodyAndLookup) {
  Header h;
  h.Number = 26;
  h.Time = 99;
  Block b = NewBlockWithHeader(h);
  EXPECT_EQ(b.NumberU64(), 26u);
  EXPECT_EQ(b.Time(), 99u);
  EXPECT_TRUE(b.Transactions().empty());
  EXPECT_EQ(b.Randomness(), Randomness{});
  EXPECT_TRUE(b.EpochSnarkData().IsEmpty());
  EXPECT_FALSE(b.CachedHash() || b.CachedSize() || b.TotalDifficulty());

  TxData d;
  d.Nonce = 1;
  auto t1 = std::make_shared<const Transaction>(d);
  d.Nonce = 2;
  auto t2 = std::make_shared<const Transaction>(d);
  // Null randomness and epoch data are accepted. The lookups below compare pointers, so the block
  // must share the transactions it was given and not clone them.
  Block full = b.WithBody({t1, t2}, nullptr, nullptr);
  ASSERT_EQ(full.Transactions().size(), 2u);
  EXPECT_EQ(full.Transactions()[1], t2);
  EXPECT_EQ(full.Transaction(t2->Hash()), t2);
  EXPECT_EQ(full.Transaction(Hash{}), nullptr);
  EXPECT_TRUE(b.Transactions().empty());  // the original is untouched

  // The temporary Bytes lives until the end of this statement, and FromBytes has copied its byte
  // by then.
  Randomness r{Hash::FromBytes(Bytes{1}.data(), 1), Hash{}};
  EpochSnarkData e{{1}, {2}};
  Block celo = full.WithBody({}, &r, &e);
  EXPECT_EQ(celo.Randomness(), r);
  EXPECT_EQ(celo.EpochSnarkData(), e);

  Header big;
  big.Number = (BigInt(1) << 64) + 5;
  EXPECT_EQ(big.NumberU64(), 5u);  // the low 64 bits
}

}  // namespace
}  // namespace tavrin::celo
