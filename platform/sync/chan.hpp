#pragma once
// Bounded, closable channels with blocking and non-blocking send and receive,
// and a select over a few channel cases and contexts.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"

namespace tavrin::sync {

// The value of a channel that only signals (a stop signal is closed, never sent on).
struct Empty {};

namespace detail {

// One blocked select; channels it waits on signal it on every change.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool signaled = false;
  void signal() {
    {
      std::lock_guard l(m);
      signaled = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return signaled; });
    signaled = false;
  }
};

class ChanBase {
 public:
  void addWaiter(Waiter* w) {
    std::lock_guard l(m_);
    waiters_.push_back(w);
  }
  void removeWaiter(Waiter* w) {
    std::lock_guard l(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        return;
      }
    }
  }

 protected:
  void notifyLocked() {
    for (auto* w : waiters_) w->signal();
  }
  mutable std::mutex m_;
  std::condition_variable recvCv_;
  std::condition_variable sendCv_;
  std::vector<Waiter*> waiters_;
};

// A case of a select: ready when tryFire succeeds.
class Case {
 public:
  virtual ~Case() = default;
  virtual bool tryFire() = 0;
  virtual void subscribe(Waiter* w) = 0;
  virtual void unsubscribe(Waiter* w) = 0;
};

int select(Case* const* cases, size_t n);

}  // namespace detail

// A channel of capacity at least one. Close is idempotent; after it, sends
// fail and receives drain what is left, then report the end.
template <typename T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is (or becomes) closed.
  bool Send(T v) {
    std::unique_lock l(m_);
    sendCv_.wait(l, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    pushLocked(std::move(v));
    return true;
  }

  // False when full or closed; v is then left untouched.
  bool TrySend(T& v) {
    std::lock_guard l(m_);
    if (closed_ || q_.size() >= cap_) return false;
    pushLocked(std::move(v));
    return true;
  }
  bool TrySend(T&& v) { return TrySend(v); }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(copy);
  }

  // Blocks while empty and open. None once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock l(m_);
    recvCv_.wait(l, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // A value when one is waiting; none otherwise (check Closed to tell apart).
  std::optional<T> TryRecv() {
    std::lock_guard l(m_);
    return popLocked();
  }

  // True the first time.
  bool Close() {
    std::lock_guard l(m_);
    if (closed_) return false;
    closed_ = true;
    recvCv_.notify_all();
    sendCv_.notify_all();
    notifyLocked();
    return true;
  }

  bool Closed() const {
    std::lock_guard l(m_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard l(m_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  template <typename U>
  friend class RecvCase;
  template <typename U>
  friend class SendCase;

  void pushLocked(T&& v) {
    q_.push_back(std::move(v));
    recvCv_.notify_one();
    notifyLocked();
  }
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    sendCv_.notify_one();
    notifyLocked();
    return v;
  }
  // For a receive case: true when a value was taken or the channel is closed.
  bool tryRecvCase(std::optional<T>& out) {
    std::lock_guard l(m_);
    if (!q_.empty()) {
      out = popLocked();
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }
  // For a send case: true when sent (sent=true) or closed (sent=false).
  bool trySendCase(T& v, bool& sent) {
    std::lock_guard l(m_);
    if (closed_) {
      sent = false;
      return true;
    }
    if (q_.size() >= cap_) return false;
    pushLocked(std::move(v));
    sent = true;
    return true;
  }

  const size_t cap_;
  std::deque<T> q_;
  bool closed_ = false;
};

template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <typename T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

using Signal = Chan<Empty>;
using SignalPtr = std::shared_ptr<Signal>;
inline SignalPtr MakeSignal() { return MakeChan<Empty>(1); }

// Fires with a value, or with none when the channel is closed and drained.
template <typename T>
class RecvCase final : public detail::Case {
 public:
  RecvCase(Chan<T>& ch, std::optional<T>& out) : ch_(ch), out_(out) {}
  RecvCase(const ChanPtr<T>& ch, std::optional<T>& out) : ch_(*ch), out_(out) {}
  bool tryFire() override { return ch_.tryRecvCase(out_); }
  void subscribe(detail::Waiter* w) override { ch_.addWaiter(w); }
  void unsubscribe(detail::Waiter* w) override { ch_.removeWaiter(w); }

 private:
  Chan<T>& ch_;
  std::optional<T>& out_;
};

// Fires when the value was sent (sent = true) or the channel is closed (sent = false).
// The value is moved from only when it was sent.
template <typename T>
class SendCase final : public detail::Case {
 public:
  SendCase(Chan<T>& ch, T& v, bool& sent) : ch_(ch), v_(v), sent_(sent) {}
  SendCase(const ChanPtr<T>& ch, T& v, bool& sent) : ch_(*ch), v_(v), sent_(sent) {}
  bool tryFire() override { return ch_.trySendCase(v_, sent_); }
  void subscribe(detail::Waiter* w) override { ch_.addWaiter(w); }
  void unsubscribe(detail::Waiter* w) override { ch_.removeWaiter(w); }

 private:
  Chan<T>& ch_;
  T& v_;
  bool& sent_;
};

// Fires when the context has ended.
class DoneCase final : public detail::Case {
 public:
  explicit DoneCase(const context::Context& ctx) : ctx_(ctx) {}
  bool tryFire() override { return ctx_.Done(); }
  void subscribe(detail::Waiter* w) override {
    cb_ = ctx_.AfterDone([w] { w->signal(); });
  }
  void unsubscribe(detail::Waiter*) override { cb_.reset(); }

 private:
  const context::Context& ctx_;
  context::Callback cb_;
};

// Blocks until one case is ready, runs it, and returns its index (0-based,
// in argument order). When several are ready any one may be taken.
template <typename... Cases>
int Select(Cases&&... cases) {
  detail::Case* arr[] = {&cases...};
  return detail::select(arr, sizeof...(Cases));
}

}  // namespace tavrin::sync
