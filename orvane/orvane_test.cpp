/*
 * Runs the provider against scripted local nodes and checks both its results and the requests the
 * nodes recorded. A replay fetches the transaction with eth_getTransactionByHash, recovers its
 * sender through the signer, then sends an eth_call whose error text yields the revert reason; a
 * failure in one step keeps the later ones from running. Tests therefore script the node's answers
 * first, call SimulateRevertedTx, and may then read the requests back through sent. The test
 * vectors supply transactions with their hashes and senders.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvane/provider.hpp"
#include "tests/support/vectors_testutil.hpp"
#include "platform/celo/json.hpp"
#include "platform/jsonrpc/jsonrpc.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "vexil/client.hpp"

namespace tavrin::orvane {
namespace {

using scriptednode::Answer;
using scriptednode::Reply;
using scriptednode::ScriptedNode;

const testutil::Vector& vec(const std::string& name) { return testutil::Vec(TAVRIN_TESTDATA_DIR, name); }

celo::Hash hashOf(const testutil::Vector& v) { return celo::HexToHash(v.hash).value; }

struct Sent {
  std::string method;
  std::string params;  // minified, members in the order sent
};

// Parses the recorded bodies in the order the node lists them. A body that is not a single JSON
// object is reported and left out; ADD_FAILURE is used because the ASSERT macros cannot return
// from a function that has a result.
std::vector<Sent> sent(const ScriptedNode& node) {
  std::vector<Sent> out;
  simdjson::dom::parser parser;
  for (const auto& body : node.requests()) {
    simdjson::dom::element el;
    if (parser.parse(body).get(el)) {
      ADD_FAILURE() << "unparsable request " << body;
      continue;
    }
    if (!el.is_object()) {
      ADD_FAILURE() << "the provider sent a batch: " << body;
      continue;
    }
    // Copied into strings here because el points into the parser, whose next parse overwrites it.
    out.push_back({std::string(el["method"].get_string().value()), simdjson::minify(el["params"])});
  }
  return out;
}

// Gives each test a node of its own and a testnet provider aimed at it. The node is declared
// first, so it exists before SetUp reads its url and is destroyed after the provider member.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [p, err] = NewProvider({.ChainId = TestnetChainId, .RpcEndpoint = node.url()});
    ASSERT_FALSE(err) << err.Text();
    provider = p;
  }
  void serveTx(const testutil::Vector& v) { node.On("eth_getTransactionByHash", Answer::Result(v.json)); }

  ScriptedNode node;
  std::shared_ptr<Provider> provider;
};

TEST(NewProvider, AcceptsAnyWellFormedEndpointAndFailsOnlyAtTheFirstRequest) {
  // A port held bound but not listening: connections are refused, and no
  // other test can take it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then tells
  // which, in network byte order.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);
  auto [p, err] = NewProvider({.ChainId = MainnetChainId, .RpcEndpoint = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ChainId, MainnetChainId);
  EXPECT_EQ(p->Signer->ChainID(), hexutil::BigInt(MainnetChainId));

  // The refused connection shows up here first. It is not a CallErrors, since no node answered.
  auto [reason, callErr] = p->SimulateRevertedTx({}, celo::Hash{}, std::nullopt);
  EXPECT_EQ(reason, "");
  ASSERT_TRUE(callErr);
  EXPECT_FALSE(errors::As<vexil::CallErrors>(callErr)) << callErr.Text();
  close(fd);
}

TEST(NewProvider, RefusesEndpointsThatAreNotURLsWithoutShowingThem) {
  // The last endpoint opens an IPv6 bracket and never closes it, so it cannot be parsed; the key
  // in its user part must not reach the error text.
  for (std::string endpoint : {"", "not a url", "http://key-s3cr3t@[::1"}) {
    auto [p, err] = NewProvider({.ChainId = TestnetChainId, .RpcEndpoint = endpoint});
    EXPECT_FALSE(p) << endpoint;
    ASSERT_TRUE(err) << endpoint;
    EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();
  }
}

TEST(ParseError, FindsTheReasonAfterTheMarker) {
  // The marker is "vexil: call failed: execution reverted: ", with the colon and blank at its end.
  // At the start of the text it is cut once, so a second "execution reverted: " stays in the
  // reason, as do further blanks and newlines. Without that final colon and blank the text does
  // not count as a revert.
  struct Case {
    std::string text;
    bool revert;
    std::string reason;
  } cases[] = {
      {"vexil: call failed: execution reverted: boom", true, "boom"},
      {"vexil: call failed: execution reverted: execution reverted: x", true, "execution reverted: x"},
      {"vexil: call failed: execution reverted:  two  blanks\n", true, " two  blanks\n"},
      {"vexil: call failed: execution reverted: ", true, ""},
      // Further on, the whole text is the reason.
      {"wrapped: vexil: call failed: execution reverted: boom", true,
       "wrapped: vexil: call failed: execution reverted: boom"},
      {"vexil: call failed: execution reverted", false, ""},
      {"execution reverted: boom", false, ""},
      {"vexil: call failed: out of gas", false, ""},
  };
  for (const auto& c : cases) {
    auto got = detail::parseError(errors::New(c.text));
    EXPECT_EQ(got.revert, c.revert) << c.text;
    EXPECT_EQ(got.reason, c.reason) << c.text;
  }
  EXPECT_FALSE(detail::parseError({}).revert);
}

// What the node answers to each of the two requests, and what the replay gives.
struct FailureCase {
  const char* name;
  std::function<void(ScriptedNode&)> script;
  std::string reason;
  bool err;
  std::string errText;  // exact text when not empty
  bool callErrors;      // the error is a CallErrors
  size_t requests;      // requests the node received
};

TEST_F(ProviderTest, FailureTable) {
  const auto& tx = vec("eip1559-44787");
  // Hides the fixture's serveTx, since each case runs against a node of its own. It holds tx by
  // reference, which lives to the end of the test.
  auto serveTx = [&tx](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::Result(tx.json)); };
  // The returned lambda holds msg and serveTx by value, as it runs after revertWith has returned.
  // The scripted message lacks the "vexil: call failed: " part, which the error text has in front.
  auto revertWith = [serveTx](std::string msg) {
    return [serveTx, msg](ScriptedNode& n) {
      serveTx(n);
      n.On("eth_call", Answer::Error(3, msg, "\"0x08c379a0\""));
    };
  };
  // One request means the replay ended before eth_call, because the fetch failed or the signer
  // refused; two mean it was sent. Node errors and undecodable results come back as CallErrors,
  // while HTTP statuses, a reply cut short, a missing result and signer errors do not. A bare
  // revert stays an error for want of a reason, and a replay that succeeds gives neither reason
  // nor error.
  FailureCase cases[] = {
      {"unknown hash", [](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::Null()); }, "", true,
       "vexil: call failed: not found", true, 1},
      {"fetch HTTP status",
       [](ScriptedNode& n) {
         Reply r;
         r.status = 503;
         r.body = "busy";
         n.Next(r);
       },
       "", true, "503 Service Unavailable: busy", false, 1},
      {"fetch without result", [](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::NoResult()); }, "",
       true, "no result in JSON-RPC response", false, 1},
      {"undecodable transaction",
       [](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::Result(R"({"type":"0x2","nonce":"zz"})")); },
       "", true, "", true, 1},
      {"signer refuses another chain id",
       [](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::Result(vec("eip1559-42220").json)); }, "",
       true, "", false, 1},
      {"signer refuses type 0x7b",
       [](ScriptedNode& n) { n.On("eth_getTransactionByHash", Answer::Result(vec("cip64-44787").json)); }, "",
       true, "", false, 1},
      {"reverted with a reason", revertWith("execution reverted: not enough \"funds\" \u00fc"),
       "not enough \"funds\" \u00fc", false, "", false, 2},
      {"reason beginning with the marker", revertWith("execution reverted: execution reverted: inner"),
       "execution reverted: inner", false, "", false, 2},
      {"bare revert", revertWith("execution reverted"), "", true, "vexil: call failed: execution reverted", true, 2},
      {"other node error", revertWith("out of gas"), "", true, "vexil: call failed: out of gas", true, 2},
      {"replay succeeds",
       [serveTx](ScriptedNode& n) {
         serveTx(n);
         n.On("eth_call", Answer::Result("\"0xdeadbeef\""));
       },
       "", false, "", false, 2},
      {"replay result not hex",
       [serveTx](ScriptedNode& n) {
         serveTx(n);
         n.On("eth_call", Answer::Result("\"deadbeef\""));
       },
       "", true, "", true, 2},
      {"replay result a number",
       [serveTx](ScriptedNode& n) {
         serveTx(n);
         n.On("eth_call", Answer::Result("12"));
       },
       "", true, "", true, 2},
      {"replay HTTP status",
       [serveTx](ScriptedNode& n) {
         serveTx(n);
         // The default Reply takes up the fetch, which still gets its scripted answer, so that the
         // 502 meets the eth_call.
         n.Next(Reply{});
         Reply r;
         r.status = 502;
         r.body = "";
         n.Next(r);
       },
       "", true, "502 Bad Gateway", false, 2},
      {"replay cut short",
       [serveTx](ScriptedNode& n) {
         serveTx(n);
         n.On("eth_call", Answer::Result("\"0x00\""));
         // Again the first reply goes to the fetch; the second breaks off an answer that would
         // otherwise be a valid result.
         n.Next(Reply{});
         Reply r;
         r.cutAfter = 5;
         n.Next(r);
       },
       "", true, "", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case, so that requestCount starts at zero and no script is left from the
    // case before.
    ScriptedNode n;
    auto [p, err] = NewProvider({.ChainId = TestnetChainId, .RpcEndpoint = n.url()});
    ASSERT_FALSE(err);
    c.script(n);
    auto [reason, rerr] = p->SimulateRevertedTx({}, hashOf(tx), hexutil::BigInt(7));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(bool(rerr), c.err) << rerr.Text();
    if (!c.errText.empty()) {
      EXPECT_EQ(rerr.Text(), c.errText);
    }
    EXPECT_EQ(bool(errors::As<vexil::CallErrors>(rerr)), c.callErrors) << rerr.Text();
    EXPECT_EQ(n.requestCount(), c.requests);
  }
}

TEST_F(ProviderTest, SignerErrorsAreTheSignersOwn) {
  serveTx(vec("eip1559-42220"));
  auto [reason, err] = provider->SimulateRevertedTx({}, hashOf(vec("eip1559-42220")), std::nullopt);
  EXPECT_EQ(reason, "");
  // The table above checks just that an error comes back; here errors::Is has to find the signer's
  // own error value in it.
  EXPECT_TRUE(errors::Is(err, celo::ErrInvalidChainId)) << err.Text();

  node.ClearScripts();
  serveTx(vec("cip64-44787"));
  auto refused = provider->SimulateRevertedTx({}, hashOf(vec("cip64-44787")), std::nullopt);
  EXPECT_EQ(refused.value, "");
  EXPECT_TRUE(errors::Is(refused.err, celo::ErrTxTypeNotSupported)) << refused.err.Text();
  // The signer refuses before the replay is sent, so no eth_call may show among the requests.
  for (const auto& s : sent(node)) EXPECT_NE(s.method, "eth_call");
}

// The call object holds exactly from, to, gasPrice, gas, value and data, in
// that order and only when set; the gas price is the one the transaction
// kind reports (a dynamic-fee kind gives its fee cap).
TEST_F(ProviderTest, ReplayMessageOnTheWire) {
  // The whole minified array is compared, so the order and absence of members count. The create
  // has no to and the eip2930 one no data, but the latter's zero value is still sent as 0x0. Block
  // 31 appears as 0x1f.
  struct Case {
    std::string vector;
    std::string params;
  } cases[] = {
      {"legacy-eip155-44787",
       R"([{"from":"0x4a9e9ed0093a3a806ff007d8ba07afc1f7c366fb","to":"0x0000000000400040000000000000004000003800",)"
       R"("gasPrice":"0x2fd66d73000","gas":"0x17be8","value":"0xf565f800","data":"0x40000000000000000000000000000000000000)"
       R"(40000000000000000000000000000000400000003900000000004000400000000040004000000040000000000040"},"0x1f"])"},
      {"eip1559-create-44787",
       R"([{"from":"0x4a9e9ed0093a3a806ff007d8ba07afc1f7c366fb","gasPrice":"0x15a99bc8007","gas":"0x15f90",)"
       R"("value":"0x9473f000","data":"0x0000000000000000000000000000000000000000000000000000000000000000)"
       R"(400000000000000000000000000000000000400000000000000040000000000000"},"0x1f"])"},
      {"eip2930-44787",
       R"([{"from":"0x4a9e9ed0093a3a806ff007d8ba07afc1f7c366fb","to":"0x0000004000000000000000004000000000000000",)"
       R"("gasPrice":"0x3932e8f6000","gas":"0xc350","value":"0x0"},"0x1f"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector);
    ScriptedNode n;
    auto [p, err] = NewProvider({.ChainId = TestnetChainId, .RpcEndpoint = n.url()});
    ASSERT_FALSE(err);
    n.On("eth_getTransactionByHash", Answer::Result(vec(c.vector).json));
    n.On("eth_call", Answer::Error(3, "execution reverted: r"));
    auto [reason, rerr] = p->SimulateRevertedTx({}, hashOf(vec(c.vector)), hexutil::BigInt(31));
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(reason, "r");
    auto s = sent(n);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].method, "eth_getTransactionByHash");
    EXPECT_EQ(s[0].params, "[\"" + vec(c.vector).hash + "\"]");
    EXPECT_EQ(s[1].method, "eth_call");
    EXPECT_EQ(s[1].params, c.params);
  }
}

// Every kind the London signer handles, on real signatures: the replay is
// sent from the recovered sender.
TEST_F(ProviderTest, RecoversTheSenderOfEveryKindItHandles) {
  for (const auto& name : {"legacy-eip155-44787", "eip2930-44787", "eip1559-44787", "eip1559-create-44787",
                           "cip42-44787", "celo-legacy-44787"}) {
    SCOPED_TRACE(name);
    ScriptedNode n;
    auto [p, err] = NewProvider({.ChainId = TestnetChainId, .RpcEndpoint = n.url()});
    ASSERT_FALSE(err);
    n.On("eth_getTransactionByHash", Answer::Result(vec(name).json));
    n.On("eth_call", Answer::Result("\"0x\""));
    auto [reason, rerr] = p->SimulateRevertedTx({}, hashOf(vec(name)), std::nullopt);
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(reason, "");
    auto s = sent(n);
    ASSERT_EQ(s.size(), 2u);
    // from is the first member, so the start of the text is enough. The vector has to spell the
    // address as the request does, letter case included.
    EXPECT_TRUE(s[1].params.starts_with("[{\"from\":\"" + vec(name).from + "\"")) << s[1].params;
  }
}

TEST_F(ProviderTest, BlockTag) {
  // No number means latest. Numbers are written in hex without leading zeros, so 0 is 0x0 and 255
  // is 0xff; the last one has 18 hex digits, more than 64 bits hold, and comes out in lower case.
  struct Case {
    std::optional<hexutil::BigInt> number;
    std::string tag;
  } cases[] = {
      {std::nullopt, "latest"},
      {hexutil::BigInt(0), "0x0"},
      {hexutil::BigInt(255), "0xff"},
      {hexutil::BigInt("0xABCDEF0123456789AB"), "0xabcdef0123456789ab"},
  };
  serveTx(vec("eip1559-44787"));
  node.On("eth_call", Answer::Result("\"0x\""));
  for (const auto& c : cases) {
    auto [reason, err] = provider->SimulateRevertedTx({}, hashOf(vec("eip1559-44787")), c.number);
    EXPECT_FALSE(err) << err.Text();
  }
  std::vector<std::string> tags;
  for (const auto& s : sent(node)) {
    // The tag is the last parameter and has no comma of its own, so it is the text after the last
    // comma, closing bracket included: "0xff"] for 255.
    if (s.method == "eth_call") tags.push_back(s.params.substr(s.params.rfind(',') + 1));
  }
  ASSERT_EQ(tags.size(), std::size(cases));
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], "\"" + cases[i].tag + "\"]");
}

TEST_F(ProviderTest, CancelledContextEndsTheReplay) {
  serveTx(vec("eip1559-44787"));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto [reason, err] = provider->SimulateRevertedTx(ctx, hashOf(vec("eip1559-44787")), std::nullopt);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Text();
}

// A node that never answers is cut off by the HTTP time limit, whatever the
// context does (the limit is shortened here).
TEST_F(ProviderTest, TimeLimitBoundsANodeThatNeverAnswers) {
  // detail::newProvider takes the HTTP options as an argument, so the test waits 200 ms and not
  // the 5000 ms that customHTTPClient is checked for below.
  auto [p, err] = detail::newProvider({.ChainId = TestnetChainId, .RpcEndpoint = node.url()},
                                      jsonrpc::HTTPOpts{.Timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(err);
  EXPECT_EQ(detail::customHTTPClient().Timeout, std::chrono::milliseconds(5000));
  Reply never;
  never.never = true;
  node.Next(never);
  // The context passed is empty and sets no deadline, so the HTTP limit has to end the call. The
  // outcome is a transport error, not a CallErrors.
  auto [reason, rerr] = p->SimulateRevertedTx({}, hashOf(vec("eip1559-44787")), std::nullopt);
  EXPECT_EQ(reason, "");
  ASSERT_TRUE(rerr);
  EXPECT_FALSE(errors::As<vexil::CallErrors>(rerr)) << rerr.Text();
}

TEST_F(ProviderTest, ReplaysFromManyThreadsAtOnce) {
  serveTx(vec("cip42-44787"));
  node.On("eth_call", Answer::Error(3, "execution reverted: busy"));
  // Atomic because eight threads add to it. A failed replay or a wrong reason is not counted, so
  // it shows as a total below 8 * 10 = 80.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [reason, err] = provider->SimulateRevertedTx({}, hashOf(vec("cip42-44787")), hexutil::BigInt(i));
        if (!err && reason == "busy") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace tavrin::orvane
