/*
 * Checks CallCtx from the request on the wire to the error it returns, mostly through an HTTP
 * client talking to a scripted node. Where the node can't show what happened, a counting caller
 * records how often CallCtx used it, and a fixed transport returns a chosen error. The recurring
 * question is whether a failure comes back bare, as the exchange's own, or inside a CallErrors, as
 * one call's. The remaining tests cover the error texts, the hex decoder's messages and the big
 * integer constants.
 */
#include "vexil/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/jsonrpc/http.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "vexil/internal/module/factory.hpp"

namespace tavrin::vexil {
namespace {

using module::Args;
using module::NewFactory;
using scriptednode::Answer;
using scriptednode::Reply;
using scriptednode::ScriptedNode;
using vexiltypes::BatchElem;
using vexiltypes::RPCCallerPtr;
using namespace std::chrono_literals;

// Goes through the HTTP transport, so the tests see request bodies as the node receives them.
std::shared_ptr<Client> dial(const ScriptedNode& node, std::vector<Option> opts = {}) {
  auto [c, err] = jsonrpc::NewHTTPClient(node.url());
  EXPECT_FALSE(err);
  return NewClient(c, std::move(opts));
}

// The decoded answer is written to into, so that string must outlive the CallCtx the call is
// passed to.
RPCCallerPtr call(std::string method, std::string& into) { return NewFactory<std::string>(method, Args{})->Returns(into); }

// A caller that counts what CallCtx asks of it.
struct counting : vexiltypes::RPCCaller {
  // Mutable because the overrides that count are const.
  mutable int creates = 0, handles = 0;
  errors::Error createErr;
  errors::Result<BatchElem> CreateRequest() const override {
    ++creates;
    if (createErr) return {{}, createErr};
    return {BatchElem{"m", {}, std::make_shared<std::string>(), {}}, {}};
  }
  errors::Error HandleResponse(const BatchElem& e) const override {
    ++handles;
    return e.Error;
  }
};

TEST(CallCtx, NoCallsSendNothing) {
  ScriptedNode node;
  // A limiter and a cost function are both set, so asked staying at 0 shows that CallCtx returns
  // before it works out a cost.
  int asked = 0;
  auto [rl, err] = jsonrpc::NewRateLimiter({1, 1});
  ASSERT_FALSE(err);
  auto c = dial(node, {WithRateLimiter(rl), WithRateLimiterCostFunc([&](std::string_view) { return ++asked; })});
  EXPECT_FALSE(c->CallCtx({}, {}));
  EXPECT_EQ(node.requestCount(), 0u);
  EXPECT_EQ(asked, 0);
}

TEST(CallCtx, OneCallIsASingleRequestObject) {
  ScriptedNode node;
  node.On("eth_chainId", Answer::Result(R"("0xa4ec")"));
  auto c = dial(node);
  std::string id;
  ASSERT_FALSE(c->CallCtx({}, {call("eth_chainId", id)}));
  EXPECT_EQ(id, "0xa4ec");
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // An opening brace means a plain request object; a batch of one would start with a bracket.
  EXPECT_EQ(reqs[0].front(), '{') << reqs[0];
}

TEST(CallCtx, ThreeCallsAreOneBatchInOrder) {
  ScriptedNode node;
  node.SetHandler([](std::string_view method, std::string_view params) -> std::optional<Answer> {
    // The params text is like ["1"], so the character at index 2 is the digit, and method x with
    // argument 1 is answered with "x1".
    return Answer::Result("\"" + std::string(method) + std::string(params.substr(2, 1)) + "\"");
  });
  Reply r;
  // The answers come back in reverse order, so the right values below show that they are matched
  // to their calls and not taken by position.
  r.reverse = true;
  node.Next(r);
  auto c = dial(node);
  std::string a, b, d;
  auto f = [](std::string m, int i) { return NewFactory<std::string>(m, Args{std::to_string(i)}); };
  ASSERT_FALSE(c->CallCtx({}, {f("x", 1)->Returns(a), f("y", 2)->Returns(b), f("z", 3)->Returns(d)}));
  EXPECT_EQ(a, "x1");
  EXPECT_EQ(b, "y2");
  EXPECT_EQ(d, "z3");
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].front(), '[');
  // The methods must also stand in the request body in the order of the calls.
  EXPECT_LT(reqs[0].find("\"x\""), reqs[0].find("\"y\""));
  EXPECT_LT(reqs[0].find("\"y\""), reqs[0].find("\"z\""));
}

TEST(CallCtx, FailedCreateRequestStopsEverything) {
  ScriptedNode node;
  auto c = dial(node);
  auto first = std::make_shared<counting>(), second = std::make_shared<counting>(), third = std::make_shared<counting>();
  // The failing call is the middle one: the third then shows that building stops at the error, and
  // the zero handles and requests show that nothing was sent or read.
  second->createErr = errors::New("encode input");
  EXPECT_EQ(c->CallCtx({}, {first, second, third}), second->createErr);
  EXPECT_EQ(third->creates, 0);
  EXPECT_EQ(first->handles + second->handles + third->handles, 0);
  EXPECT_EQ(node.requestCount(), 0u);
}

TEST(CallCtx, OneCallOutcomes) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    // False where the error must come back bare. For a single call a response without a result
    // fails the exchange, while a null result is the call's own failure.
    bool callErrors;
  } cases[] = {
      {"node error", Answer::Error(3, "execution reverted: too low"), "vexil: call failed: execution reverted: too low", true},
      {"null result", Answer::Null(), "vexil: call failed: not found", true},
      {"undecodable", Answer::Result("12"), "vexil: call failed: cannot decode JSON into string", true},
      {"no result", Answer::NoResult(), "no result in JSON-RPC response", false},
  };
  for (auto& tc : cases) {
    ScriptedNode node;
    node.On("m", tc.answer);
    auto c = dial(node);
    std::string loc = "untouched";
    auto err = c->CallCtx({}, {call("m", loc)});
    ASSERT_TRUE(err) << tc.name;
    // Only the start is compared, so want may leave out the rest of a longer message.
    EXPECT_TRUE(err.Text().starts_with(tc.want)) << tc.name << ": " << err.Text();
    EXPECT_EQ(errors::As<CallErrors>(err) != nullptr, tc.callErrors) << tc.name;
    if (!tc.callErrors) {
      EXPECT_EQ(err, jsonrpc::ErrNoResult);
    }
    // A failed call must leave the caller's variable as it was.
    EXPECT_EQ(loc, "untouched") << tc.name;
  }
}

TEST(CallCtx, BatchFailuresAreListedByIndex) {
  ScriptedNode node;
  node.On("ok", Answer::Result(R"("fine")"));
  node.On("revert", Answer::Error(3, "execution reverted"));
  node.On("none", Answer::NoResult());
  node.On("null", Answer::Null());
  auto c = dial(node);

  std::string l0, l1, l2, l3;
  // Failures at both ends with successes between them: the text must name indexes 0 and 3, and the
  // successful calls must still deliver their values.
  auto err = c->CallCtx({}, {call("revert", l0), call("ok", l1), call("ok", l2), call("null", l3)});
  EXPECT_EQ(err.Text(), "vexil: 2 calls failed:\ncall[0]: execution reverted\ncall[3]: not found");
  auto ce = errors::As<CallErrors>(err);
  ASSERT_TRUE(ce);
  // One entry per call, not per failure, so an index into Errors() is an index into the calls.
  ASSERT_EQ(ce->Errors().size(), 4u);
  EXPECT_TRUE(jsonrpc::IsNodeError(ce->Errors()[0]));
  EXPECT_FALSE(ce->Errors()[1]);
  EXPECT_FALSE(ce->Errors()[2]);
  EXPECT_EQ(l1, "fine");
  EXPECT_EQ(l2, "fine");

  // In a batch a missing result is that call's failure, unlike in a single request. With three
  // calls the list form is used even though only one failed.
  err = c->CallCtx({}, {call("ok", l0), call("ok", l1), call("none", l2)});
  EXPECT_EQ(err.Text(), "vexil: 1 call failed:\ncall[2]: no result in JSON-RPC response");

  // Unanswered calls of a short batch fail on their own.
  Reply r;
  r.drop = {0};
  node.Next(r);
  err = c->CallCtx({}, {call("ok", l0), call("ok", l1)});
  EXPECT_EQ(err.Text(), "vexil: 1 call failed:\ncall[0]: missing answer in JSON-RPC batch response");
}

TEST(CallCtx, ExchangeFailuresAreBare) {
  ScriptedNode node;
  node.On("m", Answer::Result("1"));
  auto c = dial(node);
  auto a = std::make_shared<counting>(), b = std::make_shared<counting>();

  Reply r;
  // A lone error object in place of the array answers the batch as a whole, so it can't be
  // assigned to either call.
  r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large"}})";
  node.Next(r);
  auto err = c->CallCtx({}, {a, b});
  EXPECT_EQ(err, jsonrpc::ErrNotArray) << err.Text();
  // With no usable answers, neither call may be asked to handle a response.
  EXPECT_EQ(a->handles + b->handles, 0);

  // Clears the body set above, so that this reply differs from a normal one only in its duplicate.
  r = {};
  r.duplicate = {1};
  node.Next(r);
  err = c->CallCtx({}, {a, b});
  EXPECT_FALSE(errors::As<CallErrors>(err)) << err.Text();
  EXPECT_NE(err.Text().find("duplicate"), std::string::npos);

  r = {};
  // Sent for a single call this time, so the bare error is checked on that path as well as for
  // batches.
  r.status = 500;
  node.Next(r);
  err = c->CallCtx({}, {a});
  EXPECT_TRUE(errors::As<jsonrpc::HTTPError>(err)) << err.Text();
  EXPECT_EQ(a->handles + b->handles, 0);
}

// A transport that answers a single call with a fixed error.
struct fixedCaller : jsonrpc::Caller {
  // Changed between calls by the test, which holds the same object as the client.
  errors::Error err;
  errors::Error Call(const context::Context&, std::string*, std::string_view, const jsonrpc::Args&) override {
    return err;
  }
  errors::Error BatchCall(const context::Context&, std::span<jsonrpc::BatchElem>) override { return err; }
};

TEST(CallCtx, OnlyABareNodeErrorCountsAsTheCallsError) {
  auto node = errors::Make<jsonrpc::NodeError>(3, "reverted", "");
  auto t = std::make_shared<fixedCaller>();
  auto c = NewClient(t);
  std::string loc;
  t->err = node;
  auto err = c->CallCtx({}, {call("m", loc)});
  ASSERT_TRUE(errors::As<CallErrors>(err));
  // Compared by identity: the entry is the transport's own error, carried through the element and
  // HandleResponse without a new wrapper.
  EXPECT_EQ(errors::As<CallErrors>(err)->Errors()[0], node);
  // The same node error inside a wrapper no longer passes IsNodeError, so CallCtx takes it for a
  // failed exchange and returns it without a CallErrors.
  t->err = errors::Wrap(node, "transport: reverted");
  EXPECT_EQ(c->CallCtx({}, {call("m", loc)}), t->err);
}

TEST(CallCtx, EndedContextGivesTheContextsError) {
  ScriptedNode node;
  Reply r;
  // With no reply ever coming, only the cancellation can end the call.
  r.never = true;
  node.SetDefaultReply(r);
  auto c = dial(node);
  auto [ctx, cancel] = context::WithCancel({});
  std::thread canceller([&node, cancel = cancel] {
    // Waits for the request to arrive, so that the cancel hits an exchange in flight and not one
    // yet to start. The time limit lets the thread finish even if no request comes.
    node.WaitForRequests(1, 10s);
    cancel();
  });
  std::string l0, l1;
  auto err = c->CallCtx(ctx, {call("m", l0), call("m", l1)});
  // The thread uses node, and destroying a std::thread that is still joinable ends the program, so
  // it is joined first.
  canceller.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Text();
  EXPECT_FALSE(errors::As<CallErrors>(err));
}

TEST(CallCtx, RateLimiterOptions) {
  ScriptedNode node;
  node.On("m", Answer::Result(R"("1")"));
  auto mk = [](int64_t burst) {
    // The rate is so low that practically no token returns during the test, which leaves the burst
    // as the whole budget.
    auto [rl, err] = jsonrpc::NewRateLimiter({1e-6, burst});
    EXPECT_FALSE(err);
    return rl;
  };
  std::string l0, l1, l2;
  auto two = WithRateLimiterCostFunc([](std::string_view) { return 2; });
  // Applied in order, the absent one skipped: the later limiter (burst 5) holds,
  // and the batch costs the sum of its methods' costs.
  auto c = dial(node, {WithRateLimiter(mk(1)), Option{}, WithRateLimiter(mk(5)), two});
  // Two calls at 2 tokens cost 4, which fits a burst of 5 but not the first limiter's 1.
  EXPECT_FALSE(c->CallCtx({}, {call("m", l0), call("m", l1)}));
  // A new limiter, since the exchange above used up 4 of the other one's 5 tokens.
  c = dial(node, {WithRateLimiter(mk(5)), two});
  size_t before = node.requestCount();
  // Three calls cost 6, more than the burst of 5, so the limiter refuses the batch and the request
  // count must not move.
  auto err = c->CallCtx({}, {call("m", l0), call("m", l1), call("m", l2)});
  EXPECT_NE(err.Text().find("exceeds the burst"), std::string::npos) << err.Text();
  EXPECT_EQ(node.requestCount(), before);
}

TEST(CallCtx, ManyThreadsOnOneClient) {
  ScriptedNode node;
  node.SetHandler([](std::string_view, std::string_view params) -> std::optional<Answer> {
    // Cuts the brackets off the params, so [3007] is answered with the number 3007.
    return Answer::Result(std::string(params.substr(1, params.size() - 2)));
  });
  auto c = dial(node);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        uint64_t x = 0, y = 0;
        // Rounds stay below 1000, so the values of two threads never meet: thread 3 in round 7
        // sends 3007. An answer that reached the wrong thread would show.
        auto fx = NewFactory<uint64_t>("m", Args{t * 1000 + i});
        auto fy = NewFactory<uint64_t>("m", Args{i});
        // The left side of || runs first, so x and y are read only after CallCtx has filled them.
        if (c->CallCtx({}, {fx->Returns(x), fy->Returns(y)}) || x != uint64_t(t * 1000 + i) || y != uint64_t(i)) ++bad;
        // Repeats x as a single request, so both paths are in use on the shared client at once.
        if (c->CallCtx({}, {fx->Returns(x)}) || x != uint64_t(t * 1000 + i)) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CallErrors, TextsAndIdentity) {
  auto e = [](const char* t) { return errors::New(t); };
  struct Case {
    std::vector<errors::Error> errs;
    // Empty entries are skipped but still count for the index, so an error in third place prints
    // as call[2].
    std::string want;
  } cases[] = {
      {{e("boom")}, "vexil: call failed: boom"},
      {{errors::Error()}, "vexil: 0 call failed:\n"},
      {{}, "vexil: 0 call failed:\n"},
      {{{}, {}, e("c")}, "vexil: 1 call failed:\ncall[2]: c"},
      {{e("a"), {}, {}, e("d")}, "vexil: 2 calls failed:\ncall[0]: a\ncall[3]: d"},
  };
  for (auto& tc : cases) EXPECT_EQ(CallErrors(tc.errs).Error(), tc.want);

  auto inner = errors::Wrap(context::Canceled, "x");
  auto ce = errors::Make<CallErrors>(std::vector<errors::Error>{inner});
  // An empty CallErrors matches one with an entry, because only the type is compared.
  EXPECT_TRUE(errors::Is(ce, errors::Make<CallErrors>(std::vector<errors::Error>{})));
  // The entry does wrap Canceled, yet Is does not look into entries; callers must go through
  // Errors() to find it.
  EXPECT_FALSE(errors::Is(ce, context::Canceled));
  EXPECT_FALSE(errors::Is(ce, inner));
  EXPECT_TRUE(errors::Is(errors::Wrap(ce, "w"), ce));
}

TEST(B, DecodesAndRaisesOnBadInput) {
  EXPECT_TRUE(B({}).empty());
  EXPECT_EQ(B({"0x0a", "ff"}), (hexutil::Bytes{10, 255}));
  EXPECT_TRUE(B({"0x"}).empty());
  // An empty string and a bare prefix add no bytes and are not errors.
  EXPECT_TRUE(B({"", "0X"}).empty());
  EXPECT_EQ(B({"0XaB"}), (hexutil::Bytes{0xab}));
  struct Case {
    // The quoted text is the input after its prefix is removed. Length is counted in bytes and
    // tested before the digits: a three-byte character gives the odd length message, a two-byte
    // one the invalid hex message.
    std::string in;
    std::string want;
  } cases[] = {
      {"0x123", R"(invalid bytes "123": hex string of odd length)"},
      {"0xzz", R"(invalid bytes "zz": invalid hex string)"},
      {"x\"\\\n\x01", R"(invalid bytes "x\"\\\n\x01": hex string of odd length)"},
      {"\x7f", R"(invalid bytes "\x7f": hex string of odd length)"},
      // Non-printable runes: \u below U+10000, \U above.
      {"\xc2\x85", R"(invalid bytes "\u0085": invalid hex string)"},
      {"\xc2\xa0", R"(invalid bytes "\u00a0": invalid hex string)"},
      {"\xe2\x80\x8b", R"(invalid bytes "\u200b": hex string of odd length)"},
      {"\xcd\xb8", R"(invalid bytes "\u0378": invalid hex string)"},
      {"\xf0\x9d\x85\xb3", R"(invalid bytes "\U0001d173": invalid hex string)"},
      {"\xf0\x91\x82\xbd", R"(invalid bytes "\U000110bd": invalid hex string)"},
      // Printable runes stay as they are.
      {"\xc3\xa9", "invalid bytes \"\xc3\xa9\": invalid hex string"},
      {"\xe4\xb8\xad", "invalid bytes \"\xe4\xb8\xad\": hex string of odd length"},
      {"\xf0\x9f\x98\x80", "invalid bytes \"\xf0\x9f\x98\x80\": invalid hex string"},
      {"e\xcc\x81", "invalid bytes \"e\xcc\x81\": hex string of odd length"},
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"(invalid bytes "\xff": hex string of odd length)"},
      {"\xed\xa0\x80", R"(invalid bytes "\xed\xa0\x80": hex string of odd length)"},
      {"\xc0\x80", R"(invalid bytes "\xc0\x80": invalid hex string)"},
      {"\xe2\x82", R"(invalid bytes "\xe2\x82": invalid hex string)"},
      {"\xf4\x90\x80\x80", R"(invalid bytes "\xf4\x90\x80\x80": invalid hex string)"},
  };
  for (auto& tc : cases) {
    try {
      B({tc.in});
      // Reached only when B returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no failure for " << tc.in;
    } catch (const FatalError& f) {
      EXPECT_EQ(f.what(), tc.want);
    }
  }
}

TEST(Big, Values) {
  EXPECT_EQ(Big0, 0);
  EXPECT_EQ(Big1, 1);
  EXPECT_EQ(Big2, 2);
  EXPECT_EQ(BigGwei.str(), "1000000000");
  EXPECT_EQ(BigEther.str(), "1000000000000000000");
  // 256 one bits make 64 hex digits of f.
  EXPECT_EQ(hexutil::EncodeBig(BigMaxUint256), "0x" + std::string(64, 'f'));
}

}  // namespace
}  // namespace tavrin::vexil
