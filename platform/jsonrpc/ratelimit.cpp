/*
 * Hands out tokens from a bucket that is refilled from the elapsed time whenever Wait looks at it,
 * with no timer. Wait takes its tokens at once, even below zero, and sleeps without the lock until
 * the debt is repaid, so later callers queue behind it.
 */
#include "platform/jsonrpc/ratelimit.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::jsonrpc {

RateLimiter::RateLimiter(RateLimiterOpts opts) : opts_(opts), tokens_(double(opts.Burst)), last_(Clock::now()) {}

void RateLimiter::advance(Clock::time_point now) {
  if (now <= last_) return;
  std::chrono::duration<double> dt = now - last_;
  tokens_ = std::min(double(opts_.Burst), tokens_ + dt.count() * opts_.Rate);
  last_ = now;
}

errors::Error RateLimiter::Wait(const context::Context& ctx, int64_t n) {
  if (auto err = ctx.Err()) return err;
  if (n <= 0) return {};
  if (n > opts_.Burst)
    return errors::Errorf("rate limiter: wait for {} tokens exceeds the burst of {}", n, opts_.Burst);
  Clock::time_point until;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    advance(now);
    // With Rate 10 and an empty bucket, n = 3 leaves -3 and a wait of 0.3 seconds.
    tokens_ -= double(n);
    if (tokens_ >= 0) return {};
    // Tokens are reserved now; the wait pays off the debt.
    until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / opts_.Rate));
    if (auto dl = ctx.Deadline(); dl && *dl < until) {
      tokens_ += double(n);
      return errors::Wrap(context::DeadlineExceeded, "rate limiter: wait would exceed the context deadline");
    }
  }
  if (ctx.WaitUntil(until)) {
    // ctx ended first, so the reserved tokens go back, capped at Burst.
    std::lock_guard lk(mu_);
    advance(Clock::now());
    tokens_ = std::min(double(opts_.Burst), tokens_ + double(n));
    return ctx.Err();
  }
  return {};
}

errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(RateLimiterOpts opts) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(opts.Rate > 0) || !std::isfinite(opts.Rate)) return {nullptr, errors::New("rate limiter: rate must be positive")};
  if (opts.Burst < 1) return {nullptr, errors::New("rate limiter: burst must be at least 1")};
  return {std::make_shared<RateLimiter>(opts), {}};
}

}  // namespace tavrin::jsonrpc
