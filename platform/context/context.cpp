/*
 * Implements contexts that end once, by cancel, by deadline or through their parent. A Context is
 * a handle on a shared State, and a null state is the background. Derived::make links a child to
 * its parent by an AfterDone callback and queues a deadline with the one timer thread. All endings
 * meet in State::end, which records the error, wakes waiters, runs callbacks and then drops the
 * parent link. Callbacks run with no State mutex held, so they may query or end contexts
 * themselves.
 */
#include "platform/context/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::context {

const errors::Error Canceled = errors::New("context canceled");
const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

struct Registration {
  std::recursive_mutex m;  // recursive: a callback may reset its own handle
  std::function<void()> fn;
  bool off = false;
  uint64_t id = 0;
  void fire() {
    // Held while the callback runs, so a disable() from another thread blocks until it has
    // finished.
    std::lock_guard l(m);
    if (off) return;
    off = true;
    // Moved to a local so that a disable() made from inside the callback cannot destroy the
    // function while it is executing.
    auto f = std::move(fn);
    fn = nullptr;
    if (f) f();
  }
  void disable() {
    std::lock_guard l(m);
    off = true;
    fn = nullptr;
  }
};

class State : public std::enable_shared_from_this<State> {
 public:
  // Mirrors err so that Done() needs no lock; set after err, under m, and never cleared.
  std::atomic<bool> done{false};
  std::mutex m;
  std::condition_variable cv;
  errors::Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::shared_ptr<Registration>> regs;
  // Ids only grow, so the map, and with it end(), runs callbacks in the order they were
  // registered.
  uint64_t nextId = 0;
  // The parent's registration for this child, dropped when this one ends.
  Callback parentLink;

  void end(const errors::Error& e) {
    std::map<uint64_t, std::shared_ptr<Registration>> fire;
    {
      std::lock_guard l(m);
      // The first end wins: a cancel after a deadline leaves DeadlineExceeded in place.
      if (err) return;
      err = e;
      done.store(true, std::memory_order_release);
      fire.swap(regs);
    }
    cv.notify_all();
    for (auto& [id, r] : fire) r->fire();
    // Declared outside the lock so the link is released after m is. Its reset locks the parent's
    // state and may wait for a callback running there.
    Callback drop;
    {
      std::lock_guard l(m);
      drop = std::move(parentLink);
    }
  }

  std::shared_ptr<Registration> add(std::function<void()> fn, bool& already) {
    auto r = std::make_shared<Registration>();
    r->fn = std::move(fn);
    std::lock_guard l(m);
    // Checked under the same lock that end() uses to take regs, so a callback is either in the map
    // it takes or reported as already due, never lost between.
    if (err) {
      already = true;
      return r;
    }
    r->id = nextId++;
    regs.emplace(r->id, r);
    return r;
  }

  void remove(const std::shared_ptr<Registration>& r) {
    {
      std::lock_guard l(m);
      regs.erase(r->id);
    }
    // Called after m is released: it may wait for a running callback, and that callback may itself
    // need m, for instance through Err().
    r->disable();
  }
};

namespace {

// One thread ends contexts at their deadlines.
class Timer {
 public:
  Timer() : t_([this] { run(); }) {}
  ~Timer() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void add(Clock::time_point when, std::weak_ptr<State> s) {
    {
      std::lock_guard l(m_);
      q_.emplace(when, std::move(s));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock l(m_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        // Wakes early when add() brings in a new entry; the loop then looks again at the earliest
        // deadline.
        cv_.wait_until(l, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      // Ending a context runs its callbacks on this thread, and one that creates a deadline
      // context calls add(), which needs m_.
      l.unlock();
      if (auto s = w.lock()) s->end(DeadlineExceeded);
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> q_;
  bool stop_ = false;
  std::thread t_;
};

Timer& timer() {
  static Timer t;
  return t;
}

}  // namespace
}  // namespace detail

Callback& Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    reg_ = std::move(o.reg_);
  }
  return *this;
}

void Callback::reset() {
  if (reg_) {
    if (state_) state_->remove(reg_);
    else reg_->disable();
  }
  reg_.reset();
  state_.reset();
}

errors::Error Context::Err() const {
  if (!s_ || !s_->done.load(std::memory_order_acquire)) return {};
  std::lock_guard l(s_->m);
  return s_->err;
}

bool Context::Done() const { return s_ && s_->done.load(std::memory_order_acquire); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock l(s_->m);
  return s_->cv.wait_until(l, t, [&] { return bool(s_->err); });
}

void Context::Wait() const {
  if (!s_) {
    // The background never ends; a caller that waits on it waits forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock l(s_->m);
  s_->cv.wait(l, [&] { return bool(s_->err); });
}

Callback Context::AfterDone(std::function<void()> fn) const {
  if (!s_) return Callback();
  bool already = false;
  auto r = s_->add(std::move(fn), already);
  if (already) {
    r->fire();
    return Callback();
  }
  return Callback(s_, r);
}

Derived Derived::make(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<detail::State>();
  auto pd = parent.Deadline();
  // The earlier deadline wins: a parent at 1h and a child at 2h give the child 1h.
  if (pd && (!deadline || *pd <= *deadline)) deadline = pd;
  s->deadline = deadline;
  if (parent.s_) {
    // Weak both ways, so the parent's registration does not keep the child alive. The child does
    // hold its parent, through parentLink.
    std::weak_ptr<detail::State> w = s;
    std::weak_ptr<detail::State> pw = parent.s_;
    auto link = parent.AfterDone([w, pw] {
      auto c = w.lock();
      auto p = pw.lock();
      if (c && p) c->end(Context(p).Err());
    });
    std::lock_guard l(s->m);
    // The parent may have ended the child already, during or just after AfterDone; the link is
    // then not stored and unregisters on leaving this block.
    if (!s->err) s->parentLink = std::move(link);
  }
  if (deadline && !s->done) {
    // A deadline already past ends the context before it is returned, without the timer thread.
    if (Clock::now() >= *deadline) s->end(DeadlineExceeded);
    else detail::timer().add(*deadline, s);
  }
  std::weak_ptr<detail::State> w = s;
  return Derived{Context(s), [w] {
                   if (auto c = w.lock()) c->end(Canceled);
                 }};
}

Context Background() { return Context(); }
Derived WithCancel(const Context& parent) { return Derived::make(parent, std::nullopt); }
Derived WithDeadline(const Context& parent, Clock::time_point d) { return Derived::make(parent, d); }

}  // namespace tavrin::context
