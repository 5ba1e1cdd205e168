/*
 * Follows the node's new heads over a websocket and puts each block it can fetch at the front of
 * the shared block queue. StartRealtime wraps receiveRealtimeBlocks in a resubscriber, and each
 * successful subscription gets a producer running realtimeLoop. The loop passes header numbers to
 * queueRealtimeBlock, which fetches the block through chain. An error returned by the loop comes
 * back to resubscribeFn as lastErr, while a stop request travels from the quit signal through a
 * context to the loop and any fetch under way.
 */
#include "internal/syncer/syncer.hpp"

#include <optional>
#include <thread>
#include <utility>

namespace tavrin::syncer {

const errors::Error ErrInitialLowerBoundNotSet = errors::New("initial lower bound not set");

namespace {
// The node subscription's error channel closed without an error while the
// loop still ran: resubscribe rather than stop following heads for good.
const errors::Error errSubscriptionEnded = errors::New("new-head subscription ended");
}  // namespace

errors::Result<std::shared_ptr<Syncer>> New(SyncerOpts opts) { return newSyncer(std::move(opts), Tuning{}); }

errors::Result<std::shared_ptr<Syncer>> newSyncer(SyncerOpts opts, Tuning t) {
  // Zero stands for "not set" and is refused before dialling, so no connection is opened for
  // unusable options.
  if (opts.InitialLowerBound == 0) return {nullptr, ErrInitialLowerBoundNotSet};
  // Bounded by the client's dial limit, so start-up cannot hang on a silent endpoint.
  auto [client, err] = jsonrpc::DialWS(context::Background(), opts.WebSocketEndpoint, t.ws);
  if (err) return {nullptr, err};
  std::shared_ptr<Syncer> s(new Syncer());
  s->batchQueue = std::move(opts.BatchQueue);
  s->blocksQueue = std::move(opts.BlocksQueue);
  s->chain = std::move(opts.Chain);
  s->logg = std::move(opts.Logg);
  s->stats = std::move(opts.Stats);
  s->ethClient = std::move(client);
  s->db = std::move(opts.DB);
  s->initialLowerBound = opts.InitialLowerBound;
  s->clock_ = t.clock ? t.clock : event::SystemClock();
  return {s, {}};
}

// The subscription's callbacks hold a bare this, so it is ended first, and the client it reads
// from is closed after it.
Syncer::~Syncer() {
  event::SubscriptionPtr sub;
  {
    std::lock_guard l(subM_);
    sub = std::move(realtimeSub);
  }
  if (sub) sub->Unsubscribe();
  if (ethClient) ethClient->Close();
}

void Syncer::StartRealtime() {
  auto sub = event::Resubscribe(resubscribeInterval, resubscribeFn(), clock_);
  std::lock_guard l(subM_);
  realtimeSub = std::move(sub);
}

// The pointer is copied, not cleared, so the destructor calls Unsubscribe on it again. The call is
// made outside subM_, which guards only the pointer.
void Syncer::StopRealtime() {
  event::SubscriptionPtr sub;
  {
    std::lock_guard l(subM_);
    sub = realtimeSub;
  }
  if (!sub) return;
  sub->Unsubscribe();
}

event::ResubscribeFunc Syncer::resubscribeFn() {
  return [this](context::Context ctx, errors::Error lastErr) -> errors::Result<event::SubscriptionPtr> {
    if (lastErr) logg->Error("resubscribing after failed subscription", "error", lastErr);
    return receiveRealtimeBlocks(ctx,
                                 [this](const context::Context& c, uint64_t n) { return queueRealtimeBlock(c, n); });
  };
}

errors::Result<event::SubscriptionPtr> Syncer::receiveRealtimeBlocks(const context::Context& ctx, BlockQueueFn fn) {
  // Up to ten headers can wait here while the loop is busy fetching a block.
  auto newHeadersReceiver = sync::MakeChan<std::shared_ptr<celo::Header>>(10);
  auto [sub, err] = ethClient->SubscribeNewHead(ctx, newHeadersReceiver);
  if (err) return {nullptr, err};
  logg->Info("realtime syncer connected to ws endpoint");
  // The producer holds its own copies of the subscription, channel and callback because it can
  // outlast this call.
  auto producer = [this, sub = sub, newHeadersReceiver, fn = std::move(fn)](sync::SignalPtr quit) {
    return realtimeLoop(quit, sub, newHeadersReceiver, fn);
  };
  return {event::NewSubscription(std::move(producer)), {}};
}

errors::Error Syncer::realtimeLoop(const sync::SignalPtr& quit, const std::shared_ptr<jsonrpc::ClientSubscription>& sub,
                                   const sync::ChanPtr<std::shared_ptr<celo::Header>>& newHeadersReceiver,
                                   const BlockQueueFn& fn) {
  auto [eventsCtx, eventsCancel] = context::WithCancel(context::Background());

  // The main loop does not watch quit itself. This thread turns quit into a cancelled context,
  // which also reaches a block fetch inside fn; when the loop ends for another reason, the
  // context's done case releases the thread.
  std::thread realtimeWatcher([this, quit, eventsCtx = eventsCtx, eventsCancel = eventsCancel] {
    std::optional<sync::Empty> sig;
    if (sync::Select(sync::RecvCase(quit, sig), sync::DoneCase(eventsCtx)) == 0) {
      logg->Info("realtime syncer stopping");
      eventsCancel();
    }
  });
  // On every way out: cancel the loop's context (which ends the watcher), then
  // end the node subscription.
  struct Cleanup {
    context::CancelFunc& cancel;
    std::thread& watcher;
    const std::shared_ptr<jsonrpc::ClientSubscription>& sub;
    ~Cleanup() {
      cancel();
      // Joining before cancel() could wait forever, and destroying a joinable std::thread
      // terminates the program.
      if (watcher.joinable()) watcher.join();
      sub->Unsubscribe();
    }
  } cleanup{eventsCancel, realtimeWatcher, sub};

  for (;;) {
    std::optional<std::shared_ptr<celo::Header>> header;
    std::optional<errors::Error> subErr;
    int which = sync::Select(sync::RecvCase(newHeadersReceiver, header), sync::DoneCase(eventsCtx),
                             sync::RecvCase(sub->Err(), subErr));
    if (which == 0) {
      if (!header || !*header) continue;  // never closed; nothing to do
      const uint64_t number = (*header)->NumberU64();
      logg->Debug("received block", "block", number);
      auto err = fn(eventsCtx, number);
      // A failed block is logged and not queued, and the loop goes on with the next head. After a
      // cancellation, the done case ends the loop.
      if (!err || errors::Is(err, context::Canceled)) continue;
      logg->Error("realtime block queuer error", "error", err);
      continue;
    }
    if (which == 1) {
      logg->Info("realtime syncer shutting down");
      return {};
    }
    if (subErr && *subErr) return *subErr;
    return errSubscriptionEnded;
  }
}

errors::Error Syncer::queueRealtimeBlock(const context::Context& ctx, uint64_t blockNumber) {
  auto [block, err] = chain->GetBlock(ctx, blockNumber);
  if (err) {
    // Tested before wrapping: Errorf receives only the error's text, so the cancellation could not
    // be recognised by errors::Is afterwards.
    if (errors::Is(err, context::Canceled)) return {};
    return errors::Errorf("block {} error: {}", blockNumber, err.Text());
  }
  // The processor pops from the front, so the latest head is taken before older blocks still
  // waiting.
  blocksQueue->PushFront(std::move(block));
  logg->Debug("queued block", "block", blockNumber);
  return {};
}

}  // namespace tavrin::syncer
