/*
 * Runs Chain against a scripted node and checks both what it returns and which HTTP requests it
 * sent. Named test vectors supply transaction JSON and the expected hash; blockOf turns them into
 * a local block, and serve registers the matching answers on the node. After the calls, sent
 * parses the recorded requests so a test can tell a single call from a batch. Answers must be
 * registered before the Chain method that needs them runs.
 */
#include "internal/chain/chain.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "tests/support/vectors_testutil.hpp"
#include "platform/celo/json.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "vexil/client.hpp"

namespace tavrin::chain {
namespace {

using orvane::testutil::Vector;
using scriptednode::Answer;
using scriptednode::Reply;
using scriptednode::ScriptedNode;

const Vector& vec(const std::string& name) { return orvane::testutil::Vec(TAVRIN_TESTDATA_DIR, name); }

const std::string kZeroHash = "0x" + std::string(64, '0');
// 512 hex digits make the 256 bytes of a logs bloom.
const std::string kBloom = "0x" + std::string(512, '0');

// The status is written in decimal behind 0x, which is the same number only for 0 to 9; the tests
// use 0 and 1.
std::string receiptJSON(const std::string& txHash, int status) {
  return R"({"status":"0x)" + std::to_string(status) + R"(","transactionHash":")" + txHash +
         R"(","blockNumber":"0x1f","cumulativeGasUsed":"0x5208","gasUsed":"0x5208","logsBloom":")" + kBloom +
         R"(","logs":[]})";
}

// Has no surrounding braces, so a test can append a transactions member before closing the object.
std::string headerMembers(const std::string& number) {
  return R"("parentHash":")" + kZeroHash + R"(","miner":"0x)" + std::string(40, '0') + R"(","stateRoot":")" +
         kZeroHash + R"(","transactionsRoot":")" + kZeroHash + R"(","receiptsRoot":")" + kZeroHash +
         R"(","logsBloom":")" + kBloom + R"(","number":")" + number +
         R"(","gasUsed":"0x0","timestamp":"0x5f5e100","extraData":"0x")";
}

// A block whose transactions are the named vectors, in that order.
celo::Block blockOf(const std::vector<std::string>& names) {
  celo::Transactions txs;
  for (const auto& n : names) {
    auto [tx, err] = celo::DecodeTransaction(vec(n).json);
    EXPECT_FALSE(err) << n << ": " << err.Text();
    txs.push_back(std::make_shared<const celo::Transaction>(std::move(tx)));
  }
  celo::Header h;
  // 31 is 0x1f, the block number receiptJSON writes too.
  h.Number = 31;
  return celo::NewBlockWithHeader(h).WithBody(std::move(txs), nullptr, nullptr);
}

// One HTTP request. methods and params run in parallel: index i in both describes the same call,
// and a request that is not a batch has one entry in each.
struct Sent {
  bool batch = false;
  std::vector<std::string> methods, params;
};

// What each HTTP request carried.
std::vector<Sent> sent(const ScriptedNode& node) {
  std::vector<Sent> out;
  simdjson::dom::parser parser;
  for (const auto& body : node.requests()) {
    simdjson::dom::element el;
    // A body that fails to parse marks the test as failed and adds no entry, so later indexes no
    // longer line up with the requests.
    if (parser.parse(body).get(el)) {
      ADD_FAILURE() << "unparsable request " << body;
      continue;
    }
    Sent s;
    auto add = [&s](simdjson::dom::element r) {
      // Copies the name, because the next parse reuses the parser's memory and would leave a view
      // dangling.
      s.methods.emplace_back(r["method"].get_string().value());
      // Minified text has no optional whitespace, so tests can compare params with plain literals.
      s.params.push_back(simdjson::minify(r["params"]));
    };
    if (el.is_array()) {
      s.batch = true;
      for (auto r : el.get_array()) add(r);
    } else {
      add(el);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Gives each test a fresh node and a testnet chain pointed at it. node is declared before chain,
// so it exists when SetUp asks for its URL and outlives the fixture's hold on the chain.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override { chain = make(true); }
  std::shared_ptr<Chain> make(bool testnet) {
    auto [c, err] = New({.RPCEndpoint = node.url(), .TestNet = testnet, .Logg = nullptr});
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  // Answers for every named vector, by its hash.
  void serve(const std::vector<std::string>& names, int failedIndex = -1) {
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& v = vec(names[i]);
      std::string p = "[\"" + v.hash + "\"]";
      node.On("eth_getTransactionByHash", p, Answer::Result(v.json));
      // The default failedIndex of -1 equals no index, so each receipt gets status 1; with 1, the
      // second name gets status 0.
      node.On("eth_getTransactionReceipt", p, Answer::Result(receiptJSON(v.hash, int(i) == failedIndex ? 0 : 1)));
    }
  }

  ScriptedNode node;
  std::shared_ptr<Chain> chain;
};

// A refused endpoint must yield a null chain together with the error, so nothing half built
// reaches the caller.
TEST_F(ChainTest, NewRefusesAnEndpointThatIsNotAURL) {
  auto [c, err] = New({.RPCEndpoint = "no url here", .TestNet = false, .Logg = nullptr});
  EXPECT_FALSE(c);
  EXPECT_TRUE(err);
}

TEST_F(ChainTest, BlockWithoutTransactionsCostsNoRequest) {
  auto block = blockOf({});
  auto [txs, err] = chain->GetTransactions({}, block);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(txs.empty());
  auto [receipts, rerr] = chain->GetReceipts({}, block);
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_TRUE(receipts.empty());
  EXPECT_EQ(node.requestCount(), 0u);
}

// A list of one must go out as a plain request object, not as an array with one element.
TEST_F(ChainTest, OneTransactionIsASingleCall) {
  serve({"cip42-44787"});
  auto block = blockOf({"cip42-44787"});
  auto [txs, err] = chain->GetTransactions({}, block);
  ASSERT_FALSE(err) << err.Text();
  auto [receipts, rerr] = chain->GetReceipts({}, block);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(txs.size(), 1u);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(txs[0].Hash().Hex(), vec("cip42-44787").hash);
  EXPECT_EQ(receipts[0].TxHash.Hex(), vec("cip42-44787").hash);

  // Requests are recorded in call order: s[0] is the transaction lookup, s[1] the receipt lookup.
  auto s = sent(node);
  ASSERT_EQ(s.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(s[i].batch);
    EXPECT_EQ(s[i].params, std::vector<std::string>{"[\"" + vec("cip42-44787").hash + "\"]"});
  }
  EXPECT_EQ(s[0].methods[0], "eth_getTransactionByHash");
  EXPECT_EQ(s[1].methods[0], "eth_getTransactionReceipt");
}

// The node answers in reverse order; element i still belongs to transaction i.
TEST_F(ChainTest, ThreeTransactionsAreOneBatchEachInBlockOrder) {
  std::vector<std::string> names = {"legacy-eip155-44787", "eip1559-create-44787", "celo-legacy-44787"};
  // Only the second receipt reports failure, so the statuses 1, 0, 1 would expose a receipt placed
  // in the wrong slot.
  serve(names, 1);
  // With the replies reversed, a client that paired answers by position would swap the first and
  // third elements.
  Reply reversed;
  reversed.reverse = true;
  node.SetDefaultReply(reversed);
  auto block = blockOf(names);

  auto [txs, err] = chain->GetTransactions({}, block);
  ASSERT_FALSE(err) << err.Text();
  auto [receipts, rerr] = chain->GetReceipts({}, block);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(txs.size(), 3u);
  ASSERT_EQ(receipts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(txs[i].Hash().Hex(), vec(names[i]).hash) << i;
    EXPECT_EQ(receipts[i].TxHash.Hex(), vec(names[i]).hash) << i;
    EXPECT_EQ(receipts[i].Status, i == 1 ? 0u : 1u) << i;
  }

  auto s = sent(node);
  ASSERT_EQ(s.size(), 2u);
  const char* methods[] = {"eth_getTransactionByHash", "eth_getTransactionReceipt"};
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_TRUE(s[r].batch);
    ASSERT_EQ(s[r].methods.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s[r].methods[i], methods[r]);
      EXPECT_EQ(s[r].params[i], "[\"" + vec(names[i]).hash + "\"]");
    }
  }
}

// One null among three answers must empty the whole result, although the other two calls
// succeeded.
TEST_F(ChainTest, NullAnswerInABatchFailsTheWholeFetch) {
  std::vector<std::string> names = {"legacy-eip155-44787", "eip2930-44787", "eip1559-44787"};
  serve(names);
  // Registered after serve for the same method and params, so this answer has to replace the one
  // serve set.
  node.On("eth_getTransactionByHash", "[\"" + vec(names[1]).hash + "\"]", Answer::Null());
  node.On("eth_getTransactionReceipt", "[\"" + vec(names[2]).hash + "\"]", Answer::Null());
  auto block = blockOf(names);

  auto [txs, err] = chain->GetTransactions({}, block);
  EXPECT_TRUE(txs.empty());
  ASSERT_TRUE(err);
  // The number in call[1] is the position in the batch, which is also the transaction's index in
  // the block; the receipt fetch nulls the third hash and so reports call[2].
  EXPECT_EQ(err.Text(), "vexil: 1 call failed:\ncall[1]: not found");
  EXPECT_TRUE(errors::As<vexil::CallErrors>(err));

  auto [receipts, rerr] = chain->GetReceipts({}, block);
  EXPECT_TRUE(receipts.empty());
  EXPECT_EQ(rerr.Text(), "vexil: 1 call failed:\ncall[2]: not found");
}

// The context is cancelled before the first call, and each method must return an error that
// errors::Is still matches to Canceled, however it was wrapped.
TEST_F(ChainTest, CancelledContextIsReportedAsCancellation) {
  serve({"eip1559-44787", "eip2930-44787"});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto [block, err] = chain->GetBlock(ctx, 31);
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Text();
  auto [txs, terr] = chain->GetTransactions(ctx, blockOf({"eip1559-44787", "eip2930-44787"}));
  EXPECT_TRUE(txs.empty());
  EXPECT_TRUE(errors::Is(terr, context::Canceled)) << terr.Text();
  auto [reason, rerr] = chain->GetRevertReason(ctx, celo::HexToHash(vec("eip1559-44787").hash).value, 31);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(errors::Is(rerr, context::Canceled)) << rerr.Text();
}

TEST_F(ChainTest, GetBlockIsOneCallWithFullTransactions) {
  // Registered without params, so the answer itself does not prove the right block was asked for;
  // the check on the sent params does.
  node.On("eth_getBlockByNumber",
          Answer::Result("{" + headerMembers("0x1f") + R"(,"transactions":[)" + vec("eip1559-44787").json + "]}"));
  auto [block, err] = chain->GetBlock({}, 31);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(block.NumberU64(), 31u);
  ASSERT_EQ(block.Transactions().size(), 1u);
  EXPECT_EQ(block.Transactions()[0]->Hash().Hex(), vec("eip1559-44787").hash);
  auto s = sent(node);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].batch);
  EXPECT_EQ(s[0].methods[0], "eth_getBlockByNumber");
  // 31 is sent as 0x1f, and true asks for whole transaction objects instead of hashes.
  EXPECT_EQ(s[0].params[0], R"(["0x1f",true])");
}

// The network picks the signer: each chain recovers its own network's
// transactions and refuses the other's without replaying them.
TEST_F(ChainTest, NetworkChoosesTheChainId) {
  struct Case {
    bool testnet;
    std::string vector;
    bool recovers;
  } cases[] = {
      {true, "eip1559-44787", true},
      {true, "eip1559-42220", false},
      {false, "eip1559-42220", true},
      {false, "cip42-44787", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector + (c.testnet ? " on testnet" : " on mainnet"));
    // A node per case starts the request count at zero and keeps one case's answers away from the
    // next.
    ScriptedNode n;
    auto [ch, err] = New({.RPCEndpoint = n.url(), .TestNet = c.testnet, .Logg = nullptr});
    ASSERT_FALSE(err);
    n.On("eth_getTransactionByHash", Answer::Result(vec(c.vector).json));
    // A replay that succeeds has no revert reason, so recovered cases expect an empty reason and
    // no error.
    n.On("eth_call", Answer::Result("\"0x01\""));
    auto [reason, rerr] = ch->GetRevertReason({}, celo::HexToHash(vec(c.vector).hash).value, 31);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(bool(rerr), !c.recovers) << rerr.Text();
    if (!c.recovers) {
      EXPECT_TRUE(errors::Is(rerr, celo::ErrInvalidChainId)) << rerr.Text();
    }
    // A recovered sender costs two requests, the lookup and the replay; a refused one stops after
    // the lookup.
    EXPECT_EQ(n.requestCount(), c.recovers ? 2u : 1u);
  }
}

TEST_F(ChainTest, RevertReasonIsTheProvidersReplay) {
  serve({"legacy-eip155-44787"});
  // The node's message carries the prefix "execution reverted: ", which must be gone from the
  // returned reason, and this error answer must not surface as an error of the method.
  node.On("eth_call", Answer::Error(3, "execution reverted: Ownable: caller is not the owner"));
  auto [reason, err] = chain->GetRevertReason({}, celo::HexToHash(vec("legacy-eip155-44787").hash).value, 31);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reason, "Ownable: caller is not the owner");
  auto s = sent(node);
  ASSERT_EQ(s.size(), 2u);
  // s[0] is the lookup and s[1] the replay, whose last argument must be the requested block, 31 as
  // 0x1f.
  EXPECT_TRUE(s[1].params[0].ends_with(",\"0x1f\"]")) << s[1].params[0];
}

}  // namespace
}  // namespace tavrin::chain
