#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <functional>

#include "platform/celo/block.hpp"
#include "platform/context/context.hpp"
#include "platform/jsonrpc/http.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "vexil/client.hpp"
#include "vexil/module/eth/block.hpp"
#include "vexil/module/eth/call.hpp"
#include "tests/support/testblock.hpp"
#include "vexil/module/eth/tx.hpp"

namespace tavrin::eth {
namespace {

using hexutil::BigInt;
using scriptednode::Answer;
namespace tb = testblock;

const std::vector<tb::VectorTx>& vectors() {
  static const auto v = tb::LoadVectors(TAVRIN_TESTDATA_DIR);
  return v;
}
std::vector<std::string> vectorJSON() {
  std::vector<std::string> out;
  for (const auto& v : vectors()) out.push_back(v.json);
  return out;
}

// Hands text to the caller as the client would, and decodes it.
errors::Error answer(const vexiltypes::RPCCallerPtr& c, const std::string& text) {
  vexiltypes::BatchElem e;
  e.Result = std::make_shared<std::string>(text);
  return c->HandleResponse(e);
}
errors::Error decodeBlock(celo::Block& b, const std::string& text) {
  return answer(BlockByNumber(std::nullopt)->Returns(b), text);
}

TEST(BlockAnswer, FillsHeaderAndTransactionsInOrder) {
  celo::Block b;
  ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(77, vectorJSON())));
  EXPECT_EQ(b.NumberU64(), 77u);
  EXPECT_EQ(b.Header().Extra, (hexutil::Bytes{0xd9, 0x83, 0x01, 0x00, 0x00}));
  ASSERT_EQ(b.Transactions().size(), vectors().size());
  for (size_t i = 0; i < vectors().size(); i++) {
    EXPECT_EQ(b.Transactions()[i]->Hash().Hex(), vectors()[i].hash) << vectors()[i].name;
  }
  // The node's randomness, epoch data, hash and size are not read.
  EXPECT_EQ(b.Randomness(), celo::Randomness{});
  EXPECT_TRUE(b.EpochSnarkData().IsEmpty());
  EXPECT_FALSE(b.CachedHash());
  EXPECT_FALSE(b.CachedSize());
  EXPECT_FALSE(b.TotalDifficulty());
}

TEST(BlockAnswer, NoTransactions) {
  const std::string head = "{" + tb::HeaderMembers(3);
  for (const std::string& text : {head + "}", head + R"(,"transactions":[]})", head + R"(,"transactions":null})"}) {
    celo::Block b;
    ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(1, vectorJSON())));
    ASSERT_FALSE(decodeBlock(b, text)) << text;
    EXPECT_EQ(b.NumberU64(), 3u);
    EXPECT_TRUE(b.Transactions().empty());
  }
}

TEST(BlockAnswer, LargerThanTheKeptParser) {
  std::string text = tb::BlockAnswer(4, vectorJSON());
  text.insert(1, R"("padding":")" + std::string(size_t(5) << 20, 'a') + "\",");
  celo::Block b;
  ASSERT_FALSE(decodeBlock(b, text));
  EXPECT_EQ(b.NumberU64(), 4u);
  EXPECT_EQ(b.Transactions().size(), vectors().size());
  // The thread's own parser still serves small answers afterwards.
  ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(5, {})));
  EXPECT_EQ(b.NumberU64(), 5u);
}

TEST(BlockAnswer, OverwritesTheWholeBlock) {
  celo::Block b;
  ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(1, vectorJSON())));
  b.ReceivedAt = std::chrono::system_clock::now();
  b.ReceivedFrom = std::string("peer");
  ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(2, {vectors()[3].json})));
  EXPECT_EQ(b.NumberU64(), 2u);
  ASSERT_EQ(b.Transactions().size(), 1u);
  EXPECT_EQ(b.Transactions()[0]->Hash().Hex(), vectors()[3].hash);
  EXPECT_EQ(b.ReceivedAt, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(b.ReceivedFrom.has_value());
}

TEST(BlockAnswer, BadAnswersAreErrorsAndLeaveTheBlock) {
  const std::string head = "{" + tb::HeaderMembers(9);
  std::string noMiner = tb::BlockAnswer(9, {});
  noMiner.replace(noMiner.find("\"miner\""), 7, "\"minor\"");
  std::string hugeNumber = head;
  hugeNumber.replace(hugeNumber.find("\"number\":\"0x9\""), 14, "\"number\":\"0x10000000000000000\"");
  std::string badTx = vectors()[0].json;
  badTx.replace(badTx.find("\"nonce\":\""), 9, "\"nonce\":\"zz");
  struct Case {
    std::string name, text;
  } cases[] = {
      {"missing header member", noMiner},
      {"number over 64 bits", hugeNumber + "}"},
      {"list of hashes", head + R"(,"transactions":[")" + vectors()[0].hash + R"("]})"},
      {"transactions not a list", head + R"(,"transactions":{}})"},
      {"malformed transaction", head + R"(,"transactions":[)" + badTx + "]}"},
      {"transaction of an unknown kind", head + R"(,"transactions":[{"type":"0x55"}]})"},
      {"truncated", tb::BlockAnswer(9, vectorJSON()).substr(0, 3000)},
      {"not an object", "[" + head.substr(1) + "}]"},
      {"a string", R"("0x1")"},
      {"deep nesting", head + R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"overlong hex", head + R"(,"transactions":[)" + std::string(R"({"hash":"0x)") + std::string(1 << 20, 'f') + "\"}]}"},
      {"trailing garbage", tb::BlockAnswer(9, {}) + "}"},
  };
  for (const auto& c : cases) {
    celo::Block b;
    ASSERT_FALSE(decodeBlock(b, tb::BlockAnswer(1, vectorJSON())));
    EXPECT_TRUE(decodeBlock(b, c.text)) << c.name;
    EXPECT_EQ(b.NumberU64(), 1u) << c.name;
    EXPECT_EQ(b.Transactions().size(), vectors().size()) << c.name;
  }
}

TEST(TxAnswer, BadAnswersAreErrorsAndLeaveTheLocation) {
  const celo::Hash h;
  const std::string good = vectors()[1].json;
  for (const std::string& text : {std::string(R"({"type":"0x55"})"), good.substr(0, good.size() / 2), std::string("[]"),
                                  std::string("\"0x\""), good.substr(0, good.size() - 1) + R"(,"gas":"0x1ffffffffffffffff"})"}) {
    celo::Transaction tx;
    EXPECT_TRUE(answer(Tx(h)->Returns(tx), text)) << text.substr(0, 60);
    EXPECT_EQ(tx.Hash(), celo::Transaction().Hash());
  }
  for (const std::string& text : {std::string(R"({"transactionHash":")") + vectors()[0].hash + R"("})", std::string("{"),
                                  std::string(R"({"status":"0x2"})")}) {
    celo::Receipt r;
    r.GasUsed = 5;
    EXPECT_TRUE(answer(TxReceipt(h)->Returns(r), text)) << text;
    EXPECT_EQ(r.GasUsed, 5u);
  }
}

// Requests go to a scripted node, which records what went on the wire.
class EthWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [http, err] = jsonrpc::NewHTTPClient(node.url());
    ASSERT_FALSE(err);
    client = vexil::NewClient(http);
  }
  errors::Error run(const vexiltypes::RPCCallerPtr& c) { return client->CallCtx(context::Background(), {c}); }
  // Method and minified params of request i.
  std::pair<std::string, std::string> sent(size_t i) {
    auto reqs = node.requests();
    if (i >= reqs.size()) return {};
    simdjson::dom::parser p;
    simdjson::dom::element doc = p.parse(simdjson::padded_string(reqs[i]));
    return {std::string(doc["method"].get_string().value()), simdjson::minify(doc["params"])};
  }

  scriptednode::ScriptedNode node;
  std::shared_ptr<vexil::Client> client;
};

TEST_F(EthWire, ParamsAndNullAnswers) {
  node.SetHandler([](std::string_view, std::string_view) { return Answer::Null(); });
  const celo::Hash h = celo::Hash::FromHex(vectors()[0].hash).value;
  auto msg = std::make_shared<vexiltypes::Message>();
  msg->Gas = 1;
  vexiltypes::State one;
  one[celo::Address{}] = std::make_shared<vexiltypes::Account>();
  one[celo::Address{}]->Nonce = 1;

  celo::Block block;
  ASSERT_FALSE(decodeBlock(block, tb::BlockAnswer(5, {})));
  celo::Transaction tx;
  celo::Receipt receipt;
  receipt.Status = 7;
  hexutil::Bytes out{9};
  const std::string zero = "\"0x0000000000000000000000000000000000000000\"";
  struct Case {
    vexiltypes::RPCCallerPtr caller;
    std::string method, params;
  } cases[] = {
      {BlockByNumber(std::nullopt)->Returns(block), "eth_getBlockByNumber", R"(["latest",true])"},
      {BlockByNumber(BigInt(-1))->Returns(block), "eth_getBlockByNumber", R"(["pending",true])"},
      {BlockByNumber(BigInt(0))->Returns(block), "eth_getBlockByNumber", R"(["0x0",true])"},
      {BlockByNumber(BigInt(26))->Returns(block), "eth_getBlockByNumber", R"(["0x1a",true])"},
      {Tx(h)->Returns(tx), "eth_getTransactionByHash", "[\"" + vectors()[0].hash + "\"]"},
      {TxReceipt(h)->Returns(receipt), "eth_getTransactionReceipt", "[\"" + vectors()[0].hash + "\"]"},
      {Call(msg, std::nullopt)->Returns(out), "eth_call", R"([{"gas":"0x1"},"latest"])"},
      {Call(msg, BigInt(255), vexiltypes::State{})->Returns(out), "eth_call", R"([{"gas":"0x1"},"0xff",{}])"},
      {Call(msg, BigInt(1), one)->Returns(out), "eth_call", R"([{"gas":"0x1"},"0x1",{)" + zero + R"(:{"nonce":"0x1"}}])"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    EXPECT_EQ(run(c.caller).Text(), "vexil: call failed: not found") << c.params;
    EXPECT_EQ(sent(i), std::make_pair(c.method, c.params));
  }
  // Null answers leave every location as it was.
  EXPECT_EQ(block.NumberU64(), 5u);
  EXPECT_EQ(tx.Hash(), celo::Transaction().Hash());
  EXPECT_EQ(receipt.Status, 7u);
  EXPECT_EQ(out, hexutil::Bytes{9});
}

TEST_F(EthWire, BlockNumberIsTakenWhenTheRequestIsMade) {
  node.SetHandler([](std::string_view, std::string_view) { return Answer::Null(); });
  BigInt n = 10;
  auto f = BlockByNumber(n);
  n = 11;
  celo::Block b;
  run(f->Returns(b));
  EXPECT_EQ(sent(0).second, R"(["0xa",true])");
}

TEST_F(EthWire, AnswersDecodeIntoTheirLocations) {
  const auto& v = vectors()[2];
  node.On("eth_getBlockByNumber", Answer::Result(tb::BlockAnswer(12, vectorJSON())));
  node.On("eth_getTransactionByHash", Answer::Result(v.json));
  node.On("eth_getTransactionReceipt",
          Answer::Result(R"({"status":"0x0","transactionHash":")" + v.hash +
                         R"(","blockNumber":"0xc","blockHash":")" + tb::Hash32(12) +
                         R"(","transactionIndex":"0x0","cumulativeGasUsed":"0x1","gasUsed":"0x1","logsBloom":"0x)" +
                         std::string(512, '0') + R"(","logs":[]})"));
  node.On("eth_call", Answer::Result("\"0x\""));
  const celo::Hash h = celo::Hash::FromHex(v.hash).value;
  celo::Block b;
  celo::Transaction tx;
  celo::Receipt r;
  r.Status = 1;
  hexutil::Bytes out{1, 2};
  const vexiltypes::RPCCallerPtr calls[] = {BlockByNumber(BigInt(12))->Returns(b), Tx(h)->Returns(tx),
                                             TxReceipt(h)->Returns(r),
                                             Call(std::make_shared<vexiltypes::Message>(), std::nullopt)->Returns(out)};
  auto err = client->CallCtx(context::Background(), calls);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(b.NumberU64(), 12u);
  EXPECT_EQ(b.Transactions().size(), vectors().size());
  EXPECT_EQ(tx.Hash().Hex(), v.hash);
  EXPECT_EQ(r.Status, 0u);
  EXPECT_EQ(r.TxHash, h);
  EXPECT_TRUE(out.empty());
}

class CountingFunc : public vexiltypes::Func {
 public:
  explicit CountingFunc(errors::Result<hexutil::Bytes> r) : r_(std::move(r)) {}
  errors::Error DecodeArgs(const hexutil::Bytes&, const std::vector<std::any>&) override { return {}; }
  errors::Error DecodeReturns(const hexutil::Bytes&, const std::vector<std::any>&) override { return {}; }
  errors::Result<hexutil::Bytes> EncodeArgs(const std::vector<std::any>& args) override {
    calls++;
    seenArgs = args.size();
    return r_;
  }
  int calls = 0;
  size_t seenArgs = 0;

 private:
  errors::Result<hexutil::Bytes> r_;
};

TEST_F(EthWire, CallInputMadeByFunc) {
  node.On("eth_call", Answer::Result("\"0x0102\""));
  auto fn = std::make_shared<CountingFunc>(errors::Result<hexutil::Bytes>{{0x0a, 0x0b}, {}});
  auto msg = std::make_shared<vexiltypes::Message>();
  msg->Func = fn;
  msg->Args = {std::any(1), std::any(2)};
  hexutil::Bytes out;
  ASSERT_FALSE(run(Call(msg, std::nullopt)->Returns(out)));
  EXPECT_EQ(sent(0).second, R"([{"data":"0x0a0b"},"latest"])");
  EXPECT_EQ(out, (hexutil::Bytes{1, 2}));
  EXPECT_EQ(fn->seenArgs, 2u);
  ASSERT_TRUE(msg->Input);
  EXPECT_EQ(*msg->Input, (hexutil::Bytes{0x0a, 0x0b}));

  // An Input that is set, even empty, is sent as it is: Func is not asked.
  auto fn2 = std::make_shared<CountingFunc>(errors::Result<hexutil::Bytes>{{0x0c}, {}});
  auto msg2 = std::make_shared<vexiltypes::Message>();
  msg2->Func = fn2;
  msg2->Input = hexutil::Bytes{};
  ASSERT_FALSE(run(Call(msg2, std::nullopt)->Returns(out)));
  EXPECT_EQ(fn2->calls, 0);
  EXPECT_EQ(sent(1).second, R"([{},"latest"])");

  // The message is read when the request is made, not when Call ran.
  auto msg3 = std::make_shared<vexiltypes::Message>();
  auto f = Call(msg3, std::nullopt);
  msg3->Gas = 0x10;
  ASSERT_FALSE(run(f->Returns(out)));
  EXPECT_EQ(sent(2).second, R"([{"gas":"0x10"},"latest"])");
}

TEST_F(EthWire, FailingFuncSendsNothing) {
  const errors::Error cannot = errors::New("cannot encode");
  auto msg = std::make_shared<vexiltypes::Message>();
  msg->Func = std::make_shared<CountingFunc>(errors::Result<hexutil::Bytes>{{}, cannot});
  hexutil::Bytes out;
  EXPECT_EQ(run(Call(msg, std::nullopt)->Returns(out)), cannot);
  EXPECT_FALSE(msg->Input);
  EXPECT_EQ(node.requestCount(), 0u);
}

}  // namespace
}  // namespace tavrin::eth
