#include "internal/syncer/syncer.hpp"

#include <gtest/gtest.h>

#include "tests/support/testnode.hpp"
#include "tests/support/event_testing.hpp"

namespace tavrin::syncer {
namespace {

using event::testing::RecvWithin;
using scriptednode::Answer;
using testnode::indexOf;
using testnode::withMsg;
using namespace std::chrono_literals;

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lo = logg::NewLogg({.LogLevel = logg::LevelDebug}, sink);
    auto [c, err] = chain::New({.RPCEndpoint = node.url(), .TestNet = true, .Logg = lo});
    ASSERT_FALSE(err) << err.Text();
    ch = c;
  }
  SyncerOpts opts(std::string endpoint, uint64_t lower = 1) {
    return {.WebSocketEndpoint = std::move(endpoint),
            .BatchQueue = std::make_shared<BatchQueue>(),
            .BlocksQueue = queue,
            .Chain = ch,
            .Logg = lo,
            .Stats = stats::New(lo),
            .DB = nullptr,
            .InitialLowerBound = lower};
  }
  std::shared_ptr<Syncer> make(std::string endpoint) {
    auto [s, err] = newSyncer(opts(std::move(endpoint)), {.clock = clock, .ws = {}});
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  bool waitLines(std::string_view msg, size_t n = 1) {
    return sink->WaitFor([&] { return withMsg(sink->Lines(), msg).size() >= n; }, 10s);
  }
  std::vector<uint64_t> queued() {
    std::vector<uint64_t> out;
    while (auto b = queue->PopFront()) out.push_back(b->NumberU64());
    return out;
  }

  scriptednode::ScriptedNode node;
  scriptednode::WSNode ws{node};
  testnode::Chain tc{node};
  std::shared_ptr<testnode::Sink> sink = std::make_shared<testnode::Sink>();
  std::shared_ptr<event::ManualClock> clock = std::make_shared<event::ManualClock>();
  logg::LoggerPtr lo;
  std::shared_ptr<chain::Chain> ch;
  std::shared_ptr<BlockQueue> queue = std::make_shared<BlockQueue>();
};

TEST_F(SyncerTest, NewRefusesWhatItCannotUse) {
  struct Case {
    std::string name, endpoint;
    uint64_t lower;
    std::string want;  // text of the error
  };
  std::vector<Case> cases = {
      {"zero start block", ws.url(), 0, "initial lower bound not set"},
      {"unknown scheme", "ftp://127.0.0.1/x", 5, "no known transport for URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = New(opts(c.endpoint, c.lower));
    EXPECT_FALSE(s);
    EXPECT_EQ(err.Text(), c.want);
  }
  auto [s, err] = New(opts(ws.url(), 0));
  EXPECT_TRUE(errors::Is(err, ErrInitialLowerBoundNotSet));
  EXPECT_EQ(ws.connectionsEver(), 0u);
}

// Heads go to the front of the queue, newest first; the same number twice is
// fetched and queued twice; a failed fetch is logged and skipped.
TEST_F(SyncerTest, HeadsAreFetchedAndQueued) {
  for (uint64_t n = 5; n <= 8; ++n) tc.AddBlock(n, {});
  tc.FailBlock(7, Answer::Error(-32000, "header not found"));
  auto s = make(ws.url());
  s->StartRealtime();
  ASSERT_TRUE(ws.WaitForSubscriptions(1, 10s));
  ASSERT_TRUE(waitLines("realtime syncer connected to ws endpoint"));
  ws.SendHeads(5, 4);
  ws.SendHeads(8, 1);
  ASSERT_TRUE(waitLines("queued block", 4));
  ASSERT_TRUE(waitLines("realtime block queuer error"));
  EXPECT_EQ(queued(), (std::vector<uint64_t>{8, 8, 6, 5}));
  auto errs = withMsg(sink->Lines(), "realtime block queuer error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].ends_with(" error=\"block 7 error: vexil: call failed: header not found\"")) << errs[0];
  EXPECT_NE(errs[0].find("level=ERROR"), std::string::npos);
  EXPECT_EQ(withMsg(sink->Lines(), "received block").size(), 5u);

  s->StopRealtime();
  auto lines = sink->Lines();
  size_t stopping = indexOf(lines, "realtime syncer stopping");
  size_t down = indexOf(lines, "realtime syncer shutting down");
  EXPECT_LT(stopping, down);
  EXPECT_LT(down, lines.size());
  // The node subscription was ended on the wire.
  bool unsubscribed = false;
  for (const auto& m : ws.messages()) unsubscribed |= m.find("eth_unsubscribe") != std::string::npos;
  EXPECT_TRUE(unsubscribed);
  EXPECT_EQ(ws.liveSubscriptions(), 0u);
}

// A stop during a fetch cancels it: nothing is queued, no error is logged.
TEST_F(SyncerTest, StopDuringAFetchQueuesNothing) {
  tc.AddBlock(3, {});
  scriptednode::Reply hold;
  hold.never = true;
  node.Next(hold);
  auto s = make(ws.url());
  s->StartRealtime();
  ASSERT_TRUE(ws.WaitForSubscriptions(1, 10s));
  ws.SendHeads(3, 1);
  ASSERT_TRUE(node.WaitForRequests(1, 10s));
  s->StopRealtime();
  EXPECT_EQ(queue->Len(), 0u);
  auto lines = sink->Lines();
  EXPECT_TRUE(withMsg(lines, "realtime block queuer error").empty());
  EXPECT_LT(indexOf(lines, "realtime syncer stopping"), indexOf(lines, "realtime syncer shutting down"));
  EXPECT_LT(indexOf(lines, "realtime syncer shutting down"), lines.size());
}

TEST_F(SyncerTest, StopBeforeStartReturnsAtOnce) {
  auto s = make(ws.url());
  s->StopRealtime();
  EXPECT_TRUE(sink->Lines().empty());
}

// An HTTP endpoint makes New succeed and every attempt fail without a record;
// the waits double up to the maximum. A stop during a wait returns at once.
TEST_F(SyncerTest, HttpEndpointRetriesWithBackoff) {
  auto s = make(node.url());
  s->StartRealtime();
  for (auto want : {3s, 6s, 12s, 15s, 15s}) {
    auto w = RecvWithin(clock->Waits());
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::chrono::duration_cast<event::Duration>(want));
    clock->Advance(*w);
  }
  ASSERT_TRUE(RecvWithin(clock->Waits()));
  s->StopRealtime();
  EXPECT_TRUE(sink->Lines().empty());
}

// A lost connection: a new attempt at once that logs the error that ended
// the subscription; attempts refused after it wait and log the same error
// again; then the subscription is back and heads flow again.
TEST_F(SyncerTest, LostConnectionResubscribesAtOnce) {
  tc.AddBlock(2, {});
  auto s = make(ws.url());
  s->StartRealtime();
  ASSERT_TRUE(ws.WaitForSubscriptions(1, 10s));
  clock->Advance(resubscribeInterval);  // the subscription worked for a while
  ws.RefuseSubscriptions(Answer::Error(-32000, "too busy"));
  ws.DropConnections();
  // The first attempt after the loss ran at once and was refused.
  auto w = RecvWithin(clock->Waits());
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitLines("resubscribing after failed subscription", 1));
  ws.RefuseSubscriptions(std::nullopt);
  clock->Advance(*w);
  ASSERT_TRUE(ws.WaitForSubscriptions(2, 10s));
  ASSERT_TRUE(waitLines("realtime syncer connected to ws endpoint", 2));
  auto re = withMsg(sink->Lines(), "resubscribing after failed subscription");
  ASSERT_EQ(re.size(), 2u);
  for (const auto& r : re) {
    EXPECT_NE(r.find("level=ERROR"), std::string::npos);
    // Both carry the error of the lost connection, not the refusal.
    EXPECT_EQ(r.substr(r.find(" error=")), re[0].substr(re[0].find(" error=")));
    EXPECT_EQ(r.find("too busy"), std::string::npos) << r;
  }
  ws.SendHeads(2, 1);
  ASSERT_TRUE(waitLines("queued block"));
  EXPECT_EQ(queued(), std::vector<uint64_t>{2});
  s->StopRealtime();
}

// A node that takes a subscribe request and never answers it, though the
// connection lives on: the attempt fails after the client's limit and the
// back-off goes on, each attempt logging the error of the lost subscription;
// once the node answers again, heads flow.
TEST_F(SyncerTest, UnansweredSubscribeFailsTheAttempt) {
  tc.AddBlock(7, {});
  jsonrpc::WSOptions wo;
  wo.SubscribeTimeout = 200ms;
  auto [s, err] = newSyncer(opts(ws.url()), {.clock = clock, .ws = wo});
  ASSERT_FALSE(err) << err.Text();
  s->StartRealtime();
  ASSERT_TRUE(ws.WaitForSubscriptions(1, 10s));
  clock->Advance(resubscribeInterval);
  ws.NeverAnswerSubscribe(true);
  ws.DropConnections();
  for (auto want : {3s, 6s}) {
    auto w = RecvWithin(clock->Waits());
    ASSERT_TRUE(w) << "an unanswered subscribe held the attempt";
    EXPECT_EQ(*w, std::chrono::duration_cast<event::Duration>(want));
    if (want == 6s) ws.NeverAnswerSubscribe(false);
    clock->Advance(*w);
  }
  ASSERT_TRUE(waitLines("resubscribing after failed subscription", 3));
  ASSERT_TRUE(ws.WaitForSubscriptions(2, 10s));
  ASSERT_TRUE(waitLines("realtime syncer connected to ws endpoint", 2));
  ws.SendHeads(7, 1);
  ASSERT_TRUE(waitLines("queued block"));
  EXPECT_EQ(queued(), std::vector<uint64_t>{7});
  s->StopRealtime();
}

}  // namespace
}  // namespace tavrin::syncer
