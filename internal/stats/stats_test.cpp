/*
 * Checks that New keeps the very logger it was given, compared by pointer, and that each of the
 * four counters starts at zero.
 */
#include "internal/stats/stats.hpp"

#include <gtest/gtest.h>

#include "logg/logg.hpp"

namespace tavrin::stats {
namespace {

TEST(Stats, NewHoldsTheLoggerWithZeroCounters) {
  auto lo = logg::NewLogg({}, std::make_shared<logg::StringSink>());
  auto s = New(lo);
  EXPECT_EQ(s->logg, lo);
  EXPECT_EQ(s->latestBlock.load(), 0u);
  EXPECT_EQ(s->latestCheckpointBlock.load(), 0u);
  EXPECT_EQ(s->missingCount.load(), 0u);
  EXPECT_EQ(s->historicalQueueSize.load(), 0u);
}

}  // namespace
}  // namespace tavrin::stats
