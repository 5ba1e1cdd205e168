#pragma once
// The time source of the resubscription back-off; tests swap in ManualClock.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/sync/chan.hpp"

namespace tavrin::event {

using Duration = std::chrono::nanoseconds;
using TimePoint = context::Clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A context that ends once d has passed; cancel releases it early.
  virtual context::Derived Timer(Duration d) = 0;
};

// The monotonic clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Every Timer request is reported on
// Waits(), so a test sees each wait asked for and then releases it by Advance.
class ManualClock : public Clock {
 public:
  ManualClock();
  TimePoint Now() override;
  context::Derived Timer(Duration d) override;
  // Moves the clock forward and ends every timer that is due.
  void Advance(Duration d);
  // The durations of the timers asked for, in order.
  const sync::ChanPtr<Duration>& Waits() const { return waits_; }

 private:
  struct Pending {
    TimePoint due;
    context::CancelFunc fire;
  };
  std::mutex m_;
  TimePoint now_;
  std::vector<Pending> pending_;
  sync::ChanPtr<Duration> waits_;
};

}  // namespace tavrin::event
