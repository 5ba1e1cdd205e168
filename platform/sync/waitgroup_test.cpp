/*
 * Tests the counter with eight threads that bring it to zero under a blocked Wait, and alone
 * through the timed wait and a count below zero.
 */
#include "platform/sync/waitgroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin::sync {
namespace {

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // Counted before its thread exists, so Wait cannot see zero while tasks are still to come.
    wg.Add(1);
    ts.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : ts) t.join();
  wg.Wait();  // zero: returns at once
}

TEST(WaitGroup, WaitForReportsANonZeroCounter) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_THROW(wg.Done(), std::logic_error);
}

}  // namespace
}  // namespace tavrin::sync
