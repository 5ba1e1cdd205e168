// The signal context of the command, in this process.
#include <gtest/gtest.h>
#include <signal.h>

#include "cmd/tavrin/service.hpp"

namespace {

using namespace std::chrono_literals;

// The capture is process-wide, so one test walks through its whole life.
TEST(NotifyShutdown, FirstSignalCancelsLaterOnesAreAbsorbedStopIgnoresThem) {
  auto [ctx, stop, err] = tavrin::cmd::notifyShutdown();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(tavrin::errors::Is(ctx.Err(), tavrin::context::Canceled));
  // Still captured: these would otherwise end this process.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);

  stop();
  stop();  // a second release is harmless
  // Released, the process is on its way out: a late signal must not kill it.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN) << sig;
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
}

}  // namespace
