/*
 * Checks which contexts an ending reaches, which error it leaves, and when waiters and callbacks
 * see it. Upper limits on waiting are generous, so a slow machine does not fail the tests.
 */
#include "platform/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(errors::Is(child.Err(), Canceled));
  // The grandchild ends through the child's callback, on the cancelling thread, so no wait is
  // needed before checking.
  EXPECT_TRUE(errors::Is(grand.Err(), Canceled));
  EXPECT_FALSE(parent.Err());
  cancelChild();  // second call is harmless
  cancelParent();
  EXPECT_EQ(child.Err().Text(), "context canceled");
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  std::atomic<bool> fired{false};
  auto cb = ctx.AfterDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // Waiters are woken before the callbacks run on the ending thread.
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  cancel();
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));  // first end wins
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  // Equal to the tick, because the parent's time point is copied rather than computed again.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = WithTimeout(Background(), -1s);
  // Already ended on return, so nothing waits for the timer thread here.
  EXPECT_TRUE(errors::Is(past.Err(), DeadlineExceeded));
}

TEST(Context, AfterDoneOnEndedRunsAtOnceAndResetStops) {
  auto [ctx, cancel] = WithCancel(Background());
  int n = 0;
  {
    auto cb = ctx.AfterDone([&] { ++n; });
  }  // unregistered here
  cancel();
  // The handle went out of scope before cancel(), so its callback was removed from the state.
  EXPECT_EQ(n, 0);
  auto cb = ctx.AfterDone([&] { ++n; });
  // Runs inside AfterDone on this thread, which is why a plain int is enough.
  EXPECT_EQ(n, 1);
}

TEST(Context, CancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled));
}

}  // namespace
}  // namespace tavrin::context
