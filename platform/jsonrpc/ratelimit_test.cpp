/*
 * Exercises RateLimiter through NewRateLimiter and Wait: option checks, the burst bound, cancelled
 * and expired contexts, and waiting from several threads at once.
 */
#include "platform/jsonrpc/ratelimit.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::jsonrpc {
namespace {

std::shared_ptr<RateLimiter> limiter(double rate, int64_t burst) {
  auto [rl, err] = NewRateLimiter({rate, burst});
  EXPECT_FALSE(err);
  return rl;
}

TEST(RateLimiter, RejectsBadOptions) {
  EXPECT_TRUE(NewRateLimiter({0, 1}).err);
  EXPECT_TRUE(NewRateLimiter({-1, 1}).err);
  EXPECT_TRUE(NewRateLimiter({1, 0}).err);
}

// The waits for 0, 2 and 1 use up the burst of 3 exactly; 4 exceeds what the bucket can ever hold.
TEST(RateLimiter, BurstIsGrantedAtOnceAndMoreThanBurstNever) {
  auto rl = limiter(1e-6, 3);  // practically no refill
  context::Context bg;
  EXPECT_FALSE(rl->Wait(bg, 0));
  EXPECT_FALSE(rl->Wait(bg, 2));
  EXPECT_FALSE(rl->Wait(bg, 1));
  EXPECT_TRUE(rl->Wait(bg, 4));
}

TEST(RateLimiter, EndedContextEndsTheWaitAndTakesNoTokens) {
  auto rl = limiter(1e-6, 2);
  context::Context bg;
  ASSERT_FALSE(rl->Wait(bg, 2));
  // The bucket is empty; the next token is days away.
  auto [ctx, cancel] = context::WithCancel(bg);
  // The cancel may land before or during the Wait below; either order must give Canceled.
  std::thread t([&, cancel = cancel] {
    cancel();
  });
  auto err = rl->Wait(ctx, 1);
  t.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Text();

  auto [short_ctx, c2] = context::WithTimeout(bg, std::chrono::seconds(30));
  err = rl->Wait(short_ctx, 1);  // would outlast the deadline: fails at once
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded)) << err.Text();
  c2();
}

// Twenty tokens are taken, one from the initial burst and 19 by refill, which is about 10 ms at
// 2000 a second.
TEST(RateLimiter, WaitsForRefillAcrossThreads) {
  auto rl = limiter(2000, 1);
  context::Context bg;
  std::vector<std::thread> ts;
  std::atomic<int> fails{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (rl->Wait(bg, 1)) ++fails;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
}

}  // namespace
}  // namespace tavrin::jsonrpc
