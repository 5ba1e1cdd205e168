#pragma once
// A counter of tasks that one can wait on until it is zero.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace tavrin::sync {

class WaitGroup {
 public:
  void Add(int64_t n) {
    std::lock_guard l(m_);
    n_ += n;
    if (n_ < 0) throw std::logic_error("sync: negative WaitGroup counter");
    if (n_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return n_ == 0; });
  }
  // True when the counter reached zero in time.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, d, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace tavrin::sync
