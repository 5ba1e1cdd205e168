#include "platform/hexutil/hexutil.hpp"

#include <gtest/gtest.h>

namespace tavrin::hexutil {
namespace {

TEST(Hexutil, BytesTable) {
  struct Case {
    std::string in;
    std::string want;  // re-encoded, or the error text
    bool ok;
  } cases[] = {
      {"0x", "0x", true},
      {"0X0aFf", "0x0aff", true},
      {"", "empty hex string", false},
      {"0aff", "hex string without 0x prefix", false},
      {"0x123", "hex string of odd length", false},
      {"0xzz", "invalid hex string", false},
  };
  for (const auto& c : cases) {
    auto [b, err] = Decode(c.in);
    if (c.ok) {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(Encode(b), c.want);
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.in;
    }
  }
}

TEST(Hexutil, EncodeNoPrefix) {
  EXPECT_EQ(EncodeNoPrefix(Bytes{}), "");
  EXPECT_EQ(EncodeNoPrefix(Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(EncodeNoPrefix(Bytes{0xff, 0x10, 0x09}), "ff1009");
}

TEST(Hexutil, QuantityTable) {
  struct Case {
    std::string in;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"0x0", 0, ""},
      {"0xff", 255, ""},
      {"0x00ff", 255, ""},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, ""},
      {"0x10000000000000000", 0, "hex number > 64 bits"},
      {"0x", 0, "hex string \"0x\""},
      {"ff", 0, "hex string without 0x prefix"},
      {"0xfg", 0, "invalid hex string"},
  };
  for (const auto& c : cases) {
    auto [v, err] = DecodeUint64(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Hexutil, BigWidthAndEncode) {
  std::string max256 = "0x" + std::string(64, 'f');
  auto [v, err] = DecodeBig(max256);
  EXPECT_FALSE(err);
  EXPECT_EQ(EncodeBig(v), max256);
  EXPECT_EQ(DecodeBig("0x1" + std::string(64, '0')).err.Text(), "hex number > 256 bits");
  EXPECT_EQ(DecodeBig("0x" + std::string(100, '0') + "1").value, 1);
  EXPECT_EQ(EncodeBig(0), "0x0");
  EXPECT_EQ(EncodeBig(-2), "-0x2");
  EXPECT_EQ(EncodeUint64(0), "0x0");
  EXPECT_EQ(EncodeUint64(UINT64_MAX), "0xffffffffffffffff");
}

TEST(Hexutil, Fixed) {
  uint8_t out[2];
  EXPECT_FALSE(DecodeFixed("0xabcd", out, 2));
  EXPECT_EQ(out[0], 0xab);
  EXPECT_TRUE(DecodeFixed("0xabcdef", out, 2));
  EXPECT_TRUE(DecodeFixed("abcd", out, 2));
}

}  // namespace
}  // namespace tavrin::hexutil
