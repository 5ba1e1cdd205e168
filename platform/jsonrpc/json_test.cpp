/*
 * Pins the exact text Marshal writes for a Value, the inputs it refuses, and how As and AsString
 * read a Value's content back. Msg is a value that encodes itself: it appends a fixed object, or
 * returns the error stored in err.
 */
#include "platform/jsonrpc/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::jsonrpc {
namespace {

struct Msg : Marshaler {
  errors::Error err;
  errors::Error MarshalJSON(std::string& out) const override {
    if (err) return err;
    out.append(R"({"to":"0x01"})");
    return {};
  }
};

TEST(JSON, ValuesInTheirOwnForm) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {-5, "-5"},
      {uint64_t(18446744073709551615ULL), "18446744073709551615"},
      {int64_t(INT64_MIN), "-9223372036854775808"},
      {1.5, "1.5"},
      {"0xff", R"("0xff")"},
      {std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f\xc3\xa9"), R"("q\"b\\s/\n\r\t\b\f\u0001\u001f)" "\x7f\xc3\xa9\""},
      {RawJSON{R"({"a":[1,2]})"}, R"({"a":[1,2]})"},
      {Value::Array{1, "x", Value::Array{}}, R"([1,"x",[]])"},
      {Value::Object{{"b", 1}, {"a", Value::Object{}}}, R"({"b":1,"a":{}})"},
      {std::make_shared<Msg>(), R"({"to":"0x01"})"},
  };
  for (auto& tc : cases) {
    auto [got, err] = Marshal(tc.v);
    ASSERT_FALSE(err) << tc.want;
    EXPECT_EQ(got, tc.want);
  }
}

TEST(JSON, EncodingFailures) {
  auto boom = errors::New("boom");
  auto m = std::make_shared<Msg>();
  m->err = boom;
  // The nested value's error must come back equal to boom, not wrapped.
  EXPECT_EQ(Marshal(Value::Array{1, m}).err, boom);
  EXPECT_TRUE(Marshal(std::nan("")).err);
  EXPECT_TRUE(Marshal(HUGE_VAL).err);
  EXPECT_TRUE(Marshal(RawJSON{}).err);
}

TEST(JSON, SelfEncodingValueIsReachable) {
  auto m = std::make_shared<Msg>();
  Value v(m);
  EXPECT_EQ(v.As<Msg>(), m);
  EXPECT_EQ(Value("x").As<Msg>(), nullptr);
  ASSERT_TRUE(Value("x").AsString());
  EXPECT_EQ(*Value("x").AsString(), "x");
}

}  // namespace
}  // namespace tavrin::jsonrpc
