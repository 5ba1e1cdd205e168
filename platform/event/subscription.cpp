/*
 * Runs subscriptions on threads of their own, either around a producer function or around repeated
 * attempts to subscribe. The retrying kind loops through subscribe(), which makes attempts until
 * one succeeds, and waitForError(), which watches the result until it fails, ends or is stopped.
 * Closing one signal interrupts the attempt, the back-off and the watch alike. Unsubscribe sets a
 * flag under one mutex, closes the signal, then joins under another.
 */
#include "platform/event/subscription.hpp"

#include <exception>
#include <mutex>
#include <thread>

namespace tavrin::event {

namespace {

// Joins t unless called from t itself (a handle dropped by its own thread).
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

class FuncSub final : public Subscription {
 public:
  explicit FuncSub(Producer fn) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      errors::Error err;
      try {
        err = fn(quit_);
      } catch (const std::exception& e) {
        err = errors::Errorf("subscription producer failed: {}", e.what());
      }
      {
        std::lock_guard l(m_);
        // Once Unsubscribe has set the flag, a late error is dropped and the reader sees only the
        // close.
        if (!unsubscribed_ && err) err_->TrySend(err);
        unsubscribed_ = true;
      }
      err_->Close();
    });
  }
  ~FuncSub() override {
    Unsubscribe();
    // Still needed after Unsubscribe: when the producer finished by itself that call returns
    // early, and a std::thread destroyed while joinable terminates the program.
    std::lock_guard j(joinM_);
    joinOrDetach(thread_);
  }
  const sync::ChanPtr<errors::Error>& Err() const override { return err_; }
  void Unsubscribe() override {
    {
      std::lock_guard l(m_);
      if (unsubscribed_) return;
      unsubscribed_ = true;
    }
    quit_->Close();
    // Not m_: the producer's thread takes m_ on its way out, so joining under it would deadlock.
    std::lock_guard j(joinM_);
    joinOrDetach(thread_);
  }

 private:
  std::mutex m_;
  bool unsubscribed_ = false;
  sync::SignalPtr quit_ = sync::MakeSignal();
  sync::ChanPtr<errors::Error> err_ = sync::MakeChan<errors::Error>(1);
  std::mutex joinM_;
  std::thread thread_;
};

class ResubscribeSub final : public Subscription {
 public:
  ResubscribeSub(Duration max, ResubscribeFunc fn, std::shared_ptr<Clock> clock)
      : max_(max), fn_(std::move(fn)), clock_(std::move(clock)), wait_(max / 10) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ResubscribeSub() override {
    Unsubscribe();
    std::lock_guard j(joinM_);
    joinOrDetach(thread_);
  }
  const sync::ChanPtr<errors::Error>& Err() const override { return err_; }
  void Unsubscribe() override {
    {
      std::lock_guard l(m_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Wakes whichever Select the loop is sitting in, as each of them also listens on unsub_.
    unsub_->Close();
    std::lock_guard j(joinM_);
    joinOrDetach(thread_);
  }

 private:
  using Attempt = errors::Result<SubscriptionPtr>;

  void loop() {
    for (;;) {
      SubscriptionPtr sub = subscribe();
      if (!sub) break;
      bool done = waitForError(sub);
      sub->Unsubscribe();
      // A stop, or an end without error, leaves before the back-off check and is never retried.
      if (done) break;
      // One that ended before the current wait had passed since its attempt
      // began never worked: retrying at once would spin against a node that
      // accepts and drops it again and again. It counts as a failed attempt.
      if (clock_->Now() - lastTry_ < wait_ && backoffWait()) break;
    }
    err_->Close();
  }

  // An established subscription, or none when the stop request came.
  SubscriptionPtr subscribe() {
    for (;;) {
      // Taken before the attempt starts, so the time measured later covers the attempt and the
      // life of the subscription it gave.
      lastTry_ = clock_->Now();
      auto [ctx, cancel] = context::WithCancel(context::Background());
      // Room for one result lets the attempt's thread send and finish even when a stop means
      // nobody is receiving; otherwise the join below could hang.
      auto result = sync::MakeChan<Attempt>(1);
      std::thread attempt([fn = fn_, ctx = ctx, lastErr = lastErr_, result] {
        Attempt r;
        try {
          r = fn(ctx, lastErr);
        } catch (const std::exception& e) {
          r.err = errors::Errorf("resubscribe attempt failed: {}", e.what());
        }
        // A null subscription without an error becomes a failure, because loop() reads null from
        // subscribe() as a stop.
        if (!r.err && !r.value) r.err = errors::New("resubscribe attempt gave no subscription");
        result->Send(std::move(r));
      });
      std::optional<Attempt> got;
      std::optional<sync::Empty> stop;
      int which = sync::Select(sync::RecvCase(result, got), sync::RecvCase(unsub_, stop));
      // Must come before the join, so that an attempt blocked on its context returns. It also runs
      // after a success, so a subscription must not depend on the attempt's context to stay alive.
      cancel();
      attempt.join();
      if (which == 1) {
        // An attempt that succeeded after all would otherwise live on unowned.
        if (auto late = result->TryRecv(); late && !late->err) late->value->Unsubscribe();
        return nullptr;
      }
      if (!got->err) return got->value;
      if (backoffWait()) return nullptr;
    }
  }

  // True when the stop request came during the wait.
  bool backoffWait() {
    // With a maximum of 15s the wait starts at 1.5s and is doubled before use: 3s, 6s, 12s, then
    // 24s cut to 15s. An attempt that took longer than 15s puts it back to 1.5s, used undoubled.
    if (clock_->Now() - lastTry_ > max_) {
      wait_ = max_ / 10;
    } else {
      wait_ *= 2;
      if (wait_ > max_) wait_ = max_;
    }
    auto [timer, release] = clock_->Timer(wait_);
    std::optional<sync::Empty> stop;
    int which = sync::Select(sync::DoneCase(timer), sync::RecvCase(unsub_, stop));
    // Ends the timer's context when a stop cut the wait short; after a normal expiry it changes
    // nothing.
    release();
    return which == 1;
  }

  // True when the wrapper is to end.
  bool waitForError(const SubscriptionPtr& sub) {
    std::optional<errors::Error> err;
    std::optional<sync::Empty> stop;
    int which = sync::Select(sync::RecvCase(sub->Err(), err), sync::RecvCase(unsub_, stop));
    if (which == 1) return true;
    // No value, or an empty error, means the subscription ended without failing, so the wrapper
    // ends with it.
    if (!err || !*err) return true;
    // Set only here, so failed attempts leave it alone and the next attempt learns why the last
    // established subscription was lost.
    lastErr_ = *err;
    return false;
  }

  const Duration max_;
  const ResubscribeFunc fn_;
  const std::shared_ptr<Clock> clock_;
  // Owned by the wrapper's thread.
  Duration wait_;
  TimePoint lastTry_{};
  errors::Error lastErr_;

  sync::SignalPtr unsub_ = sync::MakeSignal();
  // Never given a value, only closed when the loop ends: lost subscriptions are reported to the
  // attempt function instead.
  sync::ChanPtr<errors::Error> err_ = sync::MakeChan<errors::Error>(1);
  std::mutex m_;
  bool stopped_ = false;
  std::mutex joinM_;
  std::thread thread_;
};

}  // namespace

SubscriptionPtr NewSubscription(Producer fn) { return std::make_shared<FuncSub>(std::move(fn)); }

SubscriptionPtr Resubscribe(Duration backoffMax, ResubscribeFunc fn, std::shared_ptr<Clock> clock) {
  if (!clock) clock = SystemClock();
  return std::make_shared<ResubscribeSub>(backoffMax, std::move(fn), std::move(clock));
}

}  // namespace tavrin::event
