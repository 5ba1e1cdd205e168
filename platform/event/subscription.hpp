#pragma once
// Subscriptions: a handle with an error channel and Unsubscribe; one made from
// a producer function, and one that resubscribes after failures with a capped
// back-off.
#include <functional>
#include <memory>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/event/clock.hpp"
#include "platform/sync/chan.hpp"

namespace tavrin::event {

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Yields the error that ended the subscription, if any, and is then closed.
  virtual const sync::ChanPtr<errors::Error>& Err() const = 0;
  // Ends the subscription and waits until it has ended; later calls do nothing.
  virtual void Unsubscribe() = 0;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

// Runs until quit is closed (or it is done) and returns its error, or none.
using Producer = std::function<errors::Error(sync::SignalPtr quit)>;

// Starts fn on a thread of its own at once. Its error reaches Err() once,
// unless the subscription was unsubscribed first; then Err() is closed.
// Dropping the last handle unsubscribes.
SubscriptionPtr NewSubscription(Producer fn);

// One attempt: given a context cancelled when the attempt is over and the
// error that ended the last established subscription (none before), gives a
// subscription or an error.
using ResubscribeFunc =
    std::function<errors::Result<SubscriptionPtr>(context::Context ctx, errors::Error lastErr)>;

// Keeps a subscription made by fn alive: the first attempt at once, each on
// its own thread; after a failed attempt a wait that starts at a tenth of
// backoffMax and doubles up to it, back to a tenth after an attempt that ran
// longer than backoffMax; after an established subscription's error a new
// attempt at once, unless it ended sooner than the current wait after its
// attempt began: that counts as a failed attempt. A subscription whose error channel closes without an error
// ends the wrapper for good. Err() never yields an error; it is closed when
// the wrapper has ended. Dropping the last handle unsubscribes.
SubscriptionPtr Resubscribe(Duration backoffMax, ResubscribeFunc fn,
                            std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tavrin::event
