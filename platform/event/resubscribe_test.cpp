#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/event/subscription.hpp"
#include "tests/support/event_testing.hpp"

namespace tavrin::event {
namespace {

using namespace std::chrono_literals;
using testing::ClosedWithin;
using testing::FakeSub;
using testing::RecvWithin;
using Attempt = errors::Result<SubscriptionPtr>;
using Outcome = std::function<Attempt(const context::Context&)>;

constexpr Duration kMax = 15s;

// Scripts the attempts: each one is reported on calls and then takes the
// next outcome the test supplies (or ends when its context does).
struct Script {
  struct Call {
    context::Context ctx;
    errors::Error lastErr;
  };
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  sync::ChanPtr<Call> calls = sync::MakeChan<Call>(1024);
  sync::ChanPtr<Outcome> outcomes = sync::MakeChan<Outcome>(1024);

  ResubscribeFunc fn() {
    return [this](context::Context ctx, errors::Error lastErr) -> Attempt {
      calls->Send(Call{ctx, lastErr});
      std::optional<Outcome> o;
      if (sync::Select(sync::RecvCase(outcomes, o), sync::DoneCase(ctx)) == 1 || !o) return {nullptr, ctx.Err()};
      return (*o)(ctx);
    };
  }
  void fail() {
    outcomes->Send([](const context::Context&) { return Attempt{nullptr, errors::New("refused")}; });
  }
  void succeed(std::shared_ptr<FakeSub> s) {
    outcomes->Send([s](const context::Context&) { return Attempt{s, {}}; });
  }
  Call nextCall() {
    auto c = RecvWithin(calls);
    EXPECT_TRUE(c.has_value()) << "no attempt came";
    return c.value_or(Call{});
  }
  Duration nextWait() {
    auto w = RecvWithin(clock->Waits());
    EXPECT_TRUE(w.has_value()) << "no wait came";
    return w.value_or(Duration{-1});
  }
};

TEST(Resubscribe, QuickFailuresBackOffDoublingToTheMaximum) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  for (Duration want : {Duration(3s), Duration(6s), Duration(12s), Duration(15s), Duration(15s)}) {
    auto call = s.nextCall();
    EXPECT_FALSE(call.lastErr) << "failed attempts must not set the last error";
    s.fail();
    EXPECT_EQ(s.nextWait(), want);
    EXPECT_TRUE(call.ctx.Done()) << "the attempt's context outlived the attempt";
    s.clock->Advance(want);
  }
  s.nextCall();
  sub->Unsubscribe();
  EXPECT_TRUE(ClosedWithin(sub->Err()));
}

TEST(Resubscribe, AnAttemptLongerThanTheMaximumResetsTheWait) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  s.nextCall();
  s.fail();
  EXPECT_EQ(s.nextWait(), 3s);
  s.clock->Advance(3s);
  s.nextCall();
  s.fail();
  EXPECT_EQ(s.nextWait(), 6s);
  s.clock->Advance(6s);

  s.nextCall();
  s.outcomes->Send([&](const context::Context&) {
    s.clock->Advance(kMax + 1s);
    return Attempt{nullptr, errors::New("slow refusal")};
  });
  EXPECT_EQ(s.nextWait(), 1500ms);
  s.clock->Advance(1500ms);

  // Exactly the maximum is not longer than it: doubling goes on.
  s.nextCall();
  s.outcomes->Send([&](const context::Context&) {
    s.clock->Advance(kMax);
    return Attempt{nullptr, errors::New("refused")};
  });
  EXPECT_EQ(s.nextWait(), 3s);
  sub->Unsubscribe();
}

TEST(Resubscribe, EstablishedSubscriptionErrorRetriesAtOnceAndKeepsTheWait) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  s.nextCall();
  s.fail();
  EXPECT_EQ(s.nextWait(), 3s);
  s.clock->Advance(3s);

  auto first = std::make_shared<FakeSub>();
  EXPECT_FALSE(s.nextCall().lastErr);
  s.clock->Advance(3s);  // it worked for as long as the current wait
  s.succeed(first);
  auto lost = errors::New("connection lost");
  first->Fail(lost);

  // The clock does not move: an attempt now proves there was no wait.
  auto call = s.nextCall();
  EXPECT_TRUE(call.lastErr == lost);
  EXPECT_EQ(first->Unsubscribed(), 1);
  s.fail();
  EXPECT_EQ(s.nextWait(), 6s) << "establishing a subscription must not reset the wait";
  s.clock->Advance(6s);
  EXPECT_TRUE(s.nextCall().lastErr == lost) << "a failed attempt changed the last error";

  auto second = std::make_shared<FakeSub>();
  s.clock->Advance(1h);
  s.succeed(second);
  auto overflow = errors::New("subscription queue overflow");
  second->Fail(overflow);
  EXPECT_TRUE(s.nextCall().lastErr == overflow);
  sub->Unsubscribe();
}

// A subscription that ends sooner than the current wait after its attempt
// began never worked: it backs off like a failed attempt, so a node that
// accepts and drops every subscription is not hammered. Its error is still
// the last error. One that lasted the wait is retried at once.
TEST(Resubscribe, ShortLivedSubscriptionBacksOffLikeAFailedAttempt) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  struct Row {
    Duration lived;
    Duration wantWait;  // zero: the next attempt comes at once
  };
  const Row rows[] = {{0s, 3s}, {2999ms, 6s}, {6s, 0s}, {5s, 12s}, {11s, 15s}, {14s, 15s}, {15s, 0s}};
  errors::Error prev;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lived.count());
    auto call = s.nextCall();
    EXPECT_TRUE(call.lastErr == prev);
    s.clock->Advance(row.lived);
    auto live = std::make_shared<FakeSub>();
    s.succeed(live);
    prev = errors::New("dropped");
    live->Fail(prev);
    if (row.wantWait == Duration::zero()) continue;  // the next call proves there was no wait
    EXPECT_EQ(s.nextWait(), row.wantWait);
    EXPECT_EQ(live->Unsubscribed(), 1);
    s.clock->Advance(row.wantWait);
  }
  EXPECT_TRUE(s.nextCall().lastErr == prev);
  EXPECT_FALSE(s.clock->Waits()->TryRecv().has_value());
  sub->Unsubscribe();
  EXPECT_TRUE(ClosedWithin(sub->Err()));
}

TEST(Resubscribe, ASubscriptionEndingWithoutErrorEndsTheWrapper) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  auto only = std::make_shared<FakeSub>();
  s.nextCall();
  s.succeed(only);
  only->End();
  EXPECT_TRUE(ClosedWithin(sub->Err()));
  EXPECT_EQ(only->Unsubscribed(), 1);
  EXPECT_FALSE(s.calls->TryRecv().has_value());
  sub->Unsubscribe();
}

TEST(Resubscribe, UnsubscribeDuringAWait) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  s.nextCall();
  s.fail();
  s.nextWait();
  sub->Unsubscribe();  // the clock never moves: returning at all proves the wait ended
  EXPECT_TRUE(sub->Err()->Closed());
  EXPECT_FALSE(s.calls->TryRecv().has_value());
  sub->Unsubscribe();
}

TEST(Resubscribe, UnsubscribeCancelsAndWaitsForARunningAttempt) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  auto late = std::make_shared<FakeSub>();
  std::atomic<bool> returned{false};
  s.outcomes->Send([&](const context::Context& ctx) {
    ctx.Wait();
    returned = true;
    return Attempt{late, {}};  // succeeds although stopped
  });
  s.nextCall();
  sub->Unsubscribe();
  EXPECT_TRUE(returned.load()) << "Unsubscribe returned before the attempt";
  EXPECT_EQ(late->Unsubscribed(), 1) << "a late subscription was left running";
  EXPECT_TRUE(sub->Err()->Closed());
}

TEST(Resubscribe, UnsubscribeEndsAnEstablishedSubscription) {
  Script s;
  auto sub = Resubscribe(kMax, s.fn(), s.clock);
  auto live = std::make_shared<FakeSub>();
  s.nextCall();
  std::atomic<bool> handedOver{false};
  s.outcomes->Send([&](const context::Context&) {
    handedOver = true;
    return Attempt{live, {}};
  });
  // Stopping before the attempt takes its outcome would leave live unused.
  for (int i = 0; i < 5000 && !handedOver; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handedOver);
  std::thread other([&] { sub->Unsubscribe(); });
  sub->Unsubscribe();
  other.join();
  sub->Unsubscribe();
  EXPECT_EQ(live->Unsubscribed(), 1);
  EXPECT_TRUE(sub->Err()->Closed());
}

TEST(Resubscribe, SystemClockWaitsForReal) {
  // A short maximum on the real clock: two quick failures, then success.
  std::atomic<int> attempts{0};
  auto live = std::make_shared<FakeSub>();
  auto established = sync::MakeSignal();
  auto sub = Resubscribe(20ms, [&](context::Context, errors::Error) -> Attempt {
    if (++attempts < 3) return {nullptr, errors::New("refused")};
    established->Close();
    return {live, {}};
  });
  EXPECT_TRUE(ClosedWithin(established));
  sub->Unsubscribe();
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(live->Unsubscribed(), 1);
}

}  // namespace
}  // namespace tavrin::event
