#pragma once
// A token bucket: Rate tokens a second, at most Burst in hand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace tavrin::jsonrpc {

struct RateLimiterOpts {
  double Rate = 0;    // tokens added per second; must be positive
  int64_t Burst = 0;  // bucket size; the bucket starts full
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimiterOpts opts);
  // Waits until n tokens are granted. Fails at once when n exceeds the burst
  // or the wait would outlast ctx's deadline, and early when ctx ends; a wait
  // that fails takes no tokens.
  errors::Error Wait(const context::Context& ctx, int64_t n);

 private:
  using Clock = context::Clock;
  void advance(Clock::time_point now);
  RateLimiterOpts opts_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(RateLimiterOpts opts);

}  // namespace tavrin::jsonrpc
