#pragma once
// Test helpers shared by the subscription tests of several packages.
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/event/subscription.hpp"

namespace tavrin::event::testing {

// A value from ch within d; none on timeout or when ch is closed and drained.
template <typename T>
std::optional<T> RecvWithin(sync::Chan<T>& ch, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
  std::optional<T> v;
  if (sync::Select(sync::RecvCase(ch, v), sync::DoneCase(ctx)) == 1) return std::nullopt;
  return v;
}
template <typename T>
std::optional<T> RecvWithin(const sync::ChanPtr<T>& ch, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return RecvWithin(*ch, d);
}

// True when ch is closed (and drained) within d.
template <typename T>
bool ClosedWithin(const sync::ChanPtr<T>& ch, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
  for (;;) {
    std::optional<T> v;
    if (sync::Select(sync::RecvCase(*ch, v), sync::DoneCase(ctx)) == 1) return false;
    if (!v) return true;
  }
}

// A subscription a test controls: Fail sends an error, End closes quietly.
class FakeSub final : public Subscription {
 public:
  const sync::ChanPtr<errors::Error>& Err() const override { return err_; }
  void Unsubscribe() override {
    if (unsubscribed_.fetch_add(1) == 0) err_->Close();
  }
  void Fail(errors::Error e) { err_->TrySend(std::move(e)); }
  void End() { err_->Close(); }
  int Unsubscribed() const { return unsubscribed_.load(); }

 private:
  sync::ChanPtr<errors::Error> err_ = sync::MakeChan<errors::Error>(1);
  std::atomic<int> unsubscribed_{0};
};

}  // namespace tavrin::event::testing
