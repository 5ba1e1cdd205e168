#pragma once
// Cancellable and deadline contexts. A context ends once, with Canceled or
// DeadlineExceeded; blocking I/O registers AfterDone to be woken when it ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/errors/errors.hpp"

namespace tavrin::context {

using Clock = std::chrono::steady_clock;

extern const errors::Error Canceled;          // "context canceled"
extern const errors::Error DeadlineExceeded;  // "context deadline exceeded"

namespace detail {
class State;
struct Registration;
}  // namespace detail

// Unregisters its callback when destroyed or reset; after that returns the
// callback is neither running (on another thread) nor going to run.
class Callback {
 public:
  Callback() = default;
  Callback(Callback&&) noexcept = default;
  Callback& operator=(Callback&& o) noexcept;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }
  void reset();

 private:
  friend class Context;
  Callback(std::shared_ptr<detail::State> s, std::shared_ptr<detail::Registration> r)
      : state_(std::move(s)), reg_(std::move(r)) {}
  std::shared_ptr<detail::State> state_;
  std::shared_ptr<detail::Registration> reg_;
};

class Context {
 public:
  // The background context: never ends, no deadline.
  Context() = default;

  // None while the context runs; Canceled or DeadlineExceeded once it ended.
  errors::Error Err() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when it ended.
  bool WaitUntil(Clock::time_point t) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Block until the context ends (forever for the background context).
  void Wait() const;

  // Run fn once when the context ends: at once on this thread when it already
  // has, otherwise on the thread that ends it. Never runs for the background.
  [[nodiscard]] Callback AfterDone(std::function<void()> fn) const;

 private:
  friend struct Derived;
  explicit Context(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State> s_;  // null for the background context
};

using CancelFunc = std::function<void()>;

struct Derived {
  Context ctx;
  CancelFunc cancel;  // ends ctx with Canceled; safe to call more than once, from any thread
  static Derived make(const Context& parent, std::optional<Clock::time_point> deadline);
};

Context Background();
Derived WithCancel(const Context& parent);
Derived WithDeadline(const Context& parent, Clock::time_point deadline);
template <typename Rep, typename Period>
Derived WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace tavrin::context
