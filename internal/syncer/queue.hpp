#pragma once
// The double-ended queues the command shares between the syncer and the
// processor: every access is made under the queue's one lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/celo/block.hpp"

namespace tavrin::syncer {

template <typename T>
class Deque {
 public:
  void PushFront(T v) {
    {
      std::lock_guard l(m_);
      q_.push_front(std::move(v));
    }
    nonEmpty_.notify_one();
  }
  void PushBack(T v) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(v));
    }
    nonEmpty_.notify_one();
  }
  // The front element, taken off the queue; none when empty.
  std::optional<T> PopFront() {
    std::lock_guard l(m_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    return v;
  }
  std::optional<T> PopBack() {
    std::lock_guard l(m_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.back()));
    q_.pop_back();
    return v;
  }
  size_t Len() const {
    std::lock_guard l(m_);
    return q_.size();
  }
  // Waits until the queue holds an element, Interrupt is called or the
  // timeout passes; false only when the whole timeout passed on an empty
  // queue. An Interrupt made while nobody waits ends the next wait at once.
  template <typename Rep, typename Period>
  bool WaitNonEmpty(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(m_);
    bool woken = nonEmpty_.wait_for(l, timeout, [&] { return !q_.empty() || interrupted_; });
    interrupted_ = false;
    return woken;
  }
  void Interrupt() {
    {
      std::lock_guard l(m_);
      interrupted_ = true;
    }
    nonEmpty_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable nonEmpty_;
  std::deque<T> q_;
  bool interrupted_ = false;
};

// Blocks by value, newest at the front.
using BlockQueue = Deque<celo::Block>;
// Block numbers; made at start-up and handed to the syncer, which keeps it.
using BatchQueue = Deque<uint64_t>;

}  // namespace tavrin::syncer
