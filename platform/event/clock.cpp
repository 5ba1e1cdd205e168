/*
 * Supplies real time and a hand-driven clock whose timers are cancellable contexts.
 */
#include "platform/event/clock.hpp"

namespace tavrin::event {

namespace {
class System final : public Clock {
 public:
  TimePoint Now() override { return context::Clock::now(); }
  context::Derived Timer(Duration d) override { return context::WithTimeout(context::Background(), d); }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<System>();
  return c;
}

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)), waits_(sync::MakeChan<Duration>(1 << 16)) {}

TimePoint ManualClock::Now() {
  std::lock_guard l(m_);
  return now_;
}

context::Derived ManualClock::Timer(Duration d) {
  auto t = context::WithCancel(context::Background());
  {
    std::lock_guard l(m_);
    pending_.push_back(Pending{now_ + d, t.cancel});
  }
  // Reported after the timer is in pending_, so a test that has seen the wait can call Advance and
  // be sure to reach it.
  waits_->TrySend(d);
  return t;
}

void ManualClock::Advance(Duration d) {
  std::vector<context::CancelFunc> due;
  {
    std::lock_guard l(m_);
    now_ += d;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A timer due exactly now fires: Timer(3s) ends on Advance(3s).
      if (it->due <= now_) {
        due.push_back(std::move(it->fire));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Fired after m_ is released, since ending a context runs callbacks that may use this clock.
  for (auto& f : due) f();
}

}  // namespace tavrin::event
