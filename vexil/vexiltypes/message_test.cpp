/*
 * Checks the JSON form of Message and the ways a Message gets filled: UnmarshalJSON, SetTx,
 * MustSetTx, SetCallMsg and Set. Most tests start from full(), whose fields are all set, so a
 * field wrongly dropped, kept or overwritten shows up in the result. Whole messages are compared
 * through their JSON text, which leaves out Func and Args, so those two get checks of their own. A
 * stub Func and a signer with a preset answer stand in for real encoding and signature recovery.
 */
#include "vexil/vexiltypes/message.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tavrin::vexiltypes {
namespace {

using hexutil::BigInt;

// Sets the last of 20 bytes and leaves the rest zero, so addr(10) prints as kA10, ending in "0a".
celo::Address addr(uint8_t last) {
  celo::Address a;
  a.bytes[19] = last;
  return a;
}
celo::Hash hash(uint8_t last) {
  celo::Hash h;
  h.bytes[31] = last;
  return h;
}
// EXPECT_FALSE does not stop the test, so after an error the returned text is still compared and
// both failures are reported.
std::string json(const Message& m) {
  auto [s, err] = m.MarshalJSON();
  EXPECT_FALSE(err);
  return s;
}

// Its EncodeArgs yields the bytes 1, 2, so a message that wrongly encoded Func into its JSON would
// show "data":"0x0102".
class NoFunc : public Func {
 public:
  errors::Error DecodeArgs(const hexutil::Bytes&, const std::vector<std::any>&) override { return {}; }
  errors::Error DecodeReturns(const hexutil::Bytes&, const std::vector<std::any>&) override { return {}; }
  errors::Result<hexutil::Bytes> EncodeArgs(const std::vector<std::any>&) override { return {{1, 2}, {}}; }
};

// A message with every field set.
Message full() {
  // The numbers differ from field to field, so two swapped fields change the JSON text.
  Message m;
  m.From = addr(1);
  m.To = addr(2);
  m.Nonce = 3;
  m.GasPrice = BigInt(4);
  m.GasFeeCap = BigInt(5);
  m.GasTipCap = BigInt(6);
  m.Gas = 7;
  m.Value = BigInt(255);
  m.Input = hexutil::Bytes{0xde, 0xad};
  // The second entry has no storage keys and must still be written with "storageKeys":[].
  m.AccessList = {{addr(9), {hash(1), hash(2)}}, {addr(10), {}}};
  m.Func = std::make_shared<NoFunc>();
  m.Args = {std::any(1), std::any(std::string("x"))};
  return m;
}

// Spelled out by hand rather than built with Hex(), so the expected text does not depend on the
// code that formats it.
const std::string kA1 = "0x0000000000000000000000000000000000000001";
const std::string kA2 = "0x0000000000000000000000000000000000000002";
const std::string kA9 = "0x0000000000000000000000000000000000000009";
const std::string kA10 = "0x000000000000000000000000000000000000000a";
const std::string kH1 = "0x0000000000000000000000000000000000000000000000000000000000000001";
const std::string kH2 = "0x0000000000000000000000000000000000000000000000000000000000000002";

TEST(MessageJSON, MembersWrittenOnlyWhenSet) {
  struct Case {
    std::string name;
    std::function<void(Message&)> set;
    std::string want;
  } cases[] = {
      {"default", [](Message&) {}, "{}"},
      {"one byte of From", [](Message& m) { m.From.bytes[0] = 0x80; },
       R"({"from":"0x8000000000000000000000000000000000000000"})"},
      {"zero prices and value are present",
       [](Message& m) { m.GasPrice = m.GasFeeCap = m.GasTipCap = m.Value = BigInt(0); },
       R"({"gasPrice":"0x0","gasFeeCap":"0x0","gasTipCap":"0x0","value":"0x0"})"},
      {"set but empty input", [](Message& m) { m.Input = hexutil::Bytes{}; }, "{}"},
      {"func and args never written",
       [](Message& m) {
         // Input stays unset here, the one state in which Func and Args could supply call data;
         // marshalling must still not do so.
         m.Func = std::make_shared<NoFunc>();
         m.Args = {std::any(5)};
       },
       "{}"},
      {"large quantities", [](Message& m) {
         // The largest uint64_t, sixteen f digits.
         m.Nonce = ~uint64_t{0};
         // 2^255 + 1 needs all 256 bits: a leading 8, 62 zeros and a final 1.
         m.Value = (BigInt(1) << 255) + 1;
       },
       R"({"nonce":"0xffffffffffffffff","value":"0x8000000000000000000000000000000000000000000000000000000000000001"})"},
      {"everything", [](Message& m) { m = full(); },
       R"({"from":")" + kA1 + R"(","to":")" + kA2 +
           R"(","nonce":"0x3","gasPrice":"0x4","gasFeeCap":"0x5","gasTipCap":"0x6","gas":"0x7","value":"0xff","data":"0xdead","accessList":[{"address":")" +
           kA9 + R"(","storageKeys":[")" + kH1 + R"(",")" + kH2 + R"("]},{"address":")" + kA10 +
           R"(","storageKeys":[]}]})"},
  };
  for (const auto& c : cases) {
    Message m;
    c.set(m);
    EXPECT_EQ(json(m), c.want) << c.name;
  }
}

TEST(MessageJSON, RoundTrip) {
  Message m;
  // Func and Args do not make this trip, so m ends up without them although its JSON matches.
  ASSERT_FALSE(m.UnmarshalJSON(json(full())));
  EXPECT_EQ(json(m), json(full()));
  // Either case of digit and leading zeros in quantities are read.
  Message u;
  // "0x00A" is read as 10 and written back as "0xa"; "0X0FF" also shows that the upper-case prefix
  // is accepted.
  ASSERT_FALSE(u.UnmarshalJSON(R"({"to":"0xABCDEF0000000000000000000000000000000000","gas":"0x00A","value":"0X0FF"})"));
  EXPECT_EQ(json(u), R"({"to":"0xabcdef0000000000000000000000000000000000","gas":"0xa","value":"0xff"})");
}

TEST(MessageJSON, UnmarshalReplacesSomeFieldsAndKeepsOthers) {
  Message m = full();
  // Empty object: To, Nonce and Gas are always replaced; the rest stays.
  ASSERT_FALSE(m.UnmarshalJSON("{}"));
  EXPECT_FALSE(m.To);
  EXPECT_EQ(m.Nonce, 0u);
  EXPECT_EQ(m.Gas, 0u);
  Message want = full();
  want.To.reset();
  want.Nonce = 0;
  want.Gas = 0;
  // Equal JSON shows that From, the prices, Value, Input and AccessList survived the empty object.
  EXPECT_EQ(json(m), json(want));
  EXPECT_TRUE(m.Func);
  EXPECT_EQ(m.Args.size(), 2u);

  // Empty "data" and "accessList" keep what was there; null members count as absent.
  m = full();
  // A null "to" clears To just as a missing one does, while a null "from" or "gasPrice" keeps the
  // old value.
  ASSERT_FALSE(m.UnmarshalJSON(R"({"data":"0x","accessList":[],"from":null,"gasPrice":null,"to":null,"nonce":"0x9"})"));
  EXPECT_EQ(*m.Input, (hexutil::Bytes{0xde, 0xad}));
  EXPECT_EQ(m.AccessList.size(), 2u);
  EXPECT_EQ(m.From, addr(1));
  EXPECT_EQ(*m.GasPrice, 4);
  EXPECT_FALSE(m.To);
  EXPECT_EQ(m.Nonce, 9u);

  // Present members replace.
  ASSERT_FALSE(m.UnmarshalJSON(R"({"from":")" + kA2 + R"(","data":"0x01","unknown":[1,{"x":2}]})"));
  // The "unknown" member, nested values included, was skipped without an error.
  EXPECT_EQ(m.From, addr(2));
  EXPECT_EQ(*m.Input, hexutil::Bytes{1});
}

TEST(MessageJSON, BadInputIsAnErrorAndLeavesTheMessage) {
  // Each entry breaks one rule. For example, the 17-digit gas is 2^64, one more than uint64_t
  // holds; the nonce is a number instead of a string; "0x123" has an odd digit count; one access
  // list entry lacks its address. The last entry nests 5000 arrays.
  const std::string cases[] = {
      "",
      "[]",
      "{\"gas\":\"0x1\"",  // truncated
      R"({"gas":"0x10000000000000000"})",
      R"({"nonce":7})",
      R"({"from":"0x01"})",
      R"({"to":"0000000000000000000000000000000000000001"})",
      R"({"value":"0x1)" + std::string(64, '0') + R"("})",  // 257 bits
      R"({"gasPrice":"-0x1"})",
      R"({"data":"0x123"})",
      R"({"data":"0xzz"})",
      R"({"accessList":{}})",
      R"({"accessList":[{"storageKeys":[]}]})",
      R"({"accessList":[{"address":")" + kA1 + R"(","storageKeys":["0x01"]}]})",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const auto& in : cases) {
    // Starting from a full message makes a partial write visible: a field changed before the error
    // would alter the JSON. The printed input is cut to 80 characters because the nested case is
    // 10000 long.
    Message m = full();
    EXPECT_TRUE(m.UnmarshalJSON(in)) << in.substr(0, 80);
    EXPECT_EQ(json(m), json(full())) << in.substr(0, 80);
  }
  // The error text has to name the member that failed.
  Message m;
  auto err = m.UnmarshalJSON(R"({"gas":"0xzz"})");
  EXPECT_NE(err.Text().find("\"gas\""), std::string::npos) << err.Text();
}

// Answers every Sender call with the result it was built with, whatever the transaction, so a test
// picks success or failure without a real signature.
class FixedSigner : public celo::Signer {
 public:
  explicit FixedSigner(errors::Result<celo::Address> r) : r_(std::move(r)) {}
  errors::Result<celo::Address> Sender(const celo::Transaction&) const override { return r_; }
  errors::Result<celo::Hash> SigHash(const celo::Transaction&) const override { return {}; }
  hexutil::BigInt ChainID() const override { return 44787; }

 private:
  errors::Result<celo::Address> r_;
};

celo::Transaction dynamicFeeTx() {
  celo::TxData d;
  d.Type = celo::DynamicFeeTxType;
  d.ChainID = celo::U256(44787);
  d.Nonce = 11;
  // Tip and fee cap differ, 2 and 30, so the test can tell which of them ends up in GasPrice.
  d.GasTipCap = celo::U256(2);
  d.GasFeeCap = celo::U256(30);
  d.Gas = 21000;
  d.To = addr(7);
  d.Value = celo::U256(1000);
  d.Data = {0xca, 0xfe};
  d.AccessList = {{addr(8), {hash(3)}}};
  return celo::Transaction(d);
}

TEST(Message, SetTxFillsFromTheTransaction) {
  Message m;
  // Set beforehand to show that SetTx leaves Func and Args alone.
  m.Func = std::make_shared<NoFunc>();
  m.Args = {std::any(1)};
  FixedSigner signer({addr(5), {}});
  auto [p, err] = m.SetTx(dynamicFeeTx(), signer);
  ASSERT_FALSE(err);
  EXPECT_EQ(p, &m);
  EXPECT_EQ(m.From, addr(5));
  EXPECT_EQ(m.To, addr(7));
  EXPECT_EQ(m.Nonce, 11u);
  EXPECT_EQ(*m.GasPrice, 30);  // a dynamic-fee kind reports its fee cap as gas price
  EXPECT_EQ(*m.GasFeeCap, 30);
  EXPECT_EQ(*m.GasTipCap, 2);
  EXPECT_EQ(m.Gas, 21000u);
  EXPECT_EQ(*m.Value, 1000);
  EXPECT_EQ(*m.Input, (hexutil::Bytes{0xca, 0xfe}));
  EXPECT_EQ(m.AccessList, dynamicFeeTx().AccessList());
  EXPECT_TRUE(m.Func);
  EXPECT_EQ(m.Args.size(), 1u);

  // Contract creation: no recipient, and none in the call object.
  celo::TxData d = dynamicFeeTx().Inner();
  d.To.reset();
  // To gets a value first, so the check below proves that SetTx clears it rather than merely not
  // setting it.
  m.To = addr(1);
  ASSERT_FALSE(m.SetTx(celo::Transaction(d), signer).err);
  EXPECT_FALSE(m.To);
  EXPECT_EQ(json(m).find("\"to\""), std::string::npos);
}

TEST(Message, FailedRecoveryLeavesEverything) {
  const errors::Error refused = errors::New("refused");
  FixedSigner signer({{}, refused});
  Message m = full();
  auto [p, err] = m.SetTx(dynamicFeeTx(), signer);
  // The pointer in the result is null on failure, so callers must look at the error before using
  // it.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(err, refused);
  EXPECT_EQ(json(m), json(full()));

  try {
    m.MustSetTx(dynamicFeeTx(), signer);
    // Reached only when nothing was thrown; without it a silent return would pass the test.
    ADD_FAILURE() << "MustSetTx returned";
  } catch (const MustSetTxFailure& f) {
    EXPECT_EQ(f.Err(), refused);
    EXPECT_STREQ(f.what(), "refused");
  }
  // Covers the throwing call as well: neither failed attempt changed a field.
  EXPECT_EQ(json(m), json(full()));
  FixedSigner ok({addr(5), {}});
  EXPECT_EQ(&m.MustSetTx(dynamicFeeTx(), ok), &m);
  EXPECT_EQ(m.From, addr(5));
}

TEST(Message, SetCallMsgKeepsNonceAndFunc) {
  Message m = full();
  celo::CallMsg c;
  c.From = addr(3);
  c.Gas = 50;
  // A price of zero is still a set price, hence "gasPrice":"0x0" in the result.
  c.GasPrice = BigInt(0);
  c.Value = BigInt(9);
  c.Data = {7};
  // FeeCurrency and GatewayFee have no field in Message, so they must leave no trace in the JSON.
  c.FeeCurrency = addr(4);
  c.GatewayFee = BigInt(100);
  m.SetCallMsg(c);
  // To, both fee caps and the access list of full() are gone because c does not set them; only the
  // nonce 3 remains from before. Gas 50 is 0x32.
  EXPECT_EQ(json(m), R"({"from":"0x0000000000000000000000000000000000000003","nonce":"0x3","gasPrice":"0x0","gas":"0x32","value":"0x9","data":"0x07"})");
  EXPECT_TRUE(m.Func);
  // No call data leaves Input unset, so a Func can still make it.
  m.SetCallMsg(celo::CallMsg{});
  EXPECT_FALSE(m.Input);
  EXPECT_EQ(m.Nonce, 3u);
}

TEST(Message, SetCopiesEveryField) {
  Message m;
  const Message src = full();
  EXPECT_EQ(&m.Set(src), &m);
  EXPECT_EQ(json(m), json(src));
  // The pointers are equal: both messages share one Func object, it is not cloned.
  EXPECT_EQ(m.Func, src.Func);
  EXPECT_EQ(m.Args.size(), 2u);
  // Setting a message from itself must not lose its contents.
  m.Set(m);
  EXPECT_EQ(json(m), json(src));
}

}  // namespace
}  // namespace tavrin::vexiltypes
