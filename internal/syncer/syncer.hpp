#pragma once
// The realtime syncer: keeps one new-head subscription open on the node's
// WebSocket endpoint, re-creates it after failures, and pushes the block of
// every announced head to the front of the block queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/chain/chain.hpp"
#include "internal/db/db.hpp"
#include "internal/stats/stats.hpp"
#include "internal/syncer/queue.hpp"
#include "logg/logg.hpp"
#include "platform/celo/header.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/event/clock.hpp"
#include "platform/event/subscription.hpp"
#include "platform/jsonrpc/ws.hpp"
#include "platform/sync/chan.hpp"

namespace tavrin::syncer {

// The longest wait between two subscription attempts.
inline constexpr std::chrono::seconds resubscribeInterval{15};

// "initial lower bound not set"
extern const errors::Error ErrInitialLowerBoundNotSet;

// Called once for every announced head, with the loop's context.
using BlockQueueFn = std::function<errors::Error(const context::Context& ctx, uint64_t blockNumber)>;

struct SyncerOpts {
  std::string WebSocketEndpoint;
  std::shared_ptr<syncer::BatchQueue> BatchQueue;
  std::shared_ptr<syncer::BlockQueue> BlocksQueue;
  std::shared_ptr<chain::Chain> Chain;
  logg::LoggerPtr Logg;
  std::shared_ptr<stats::Stats> Stats;
  std::shared_ptr<db::DB> DB;
  uint64_t InitialLowerBound = 0;
};

// What tests change: the back-off clock and the WebSocket client's timings.
struct Tuning {
  std::shared_ptr<event::Clock> clock = event::SystemClock();
  jsonrpc::WSOptions ws{};
};

class Syncer {
 public:
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the resubscribing new-head subscription on threads of its own and
  // returns at once. Call it once.
  void StartRealtime();
  // Ends the subscription and returns when it has ended; at once when
  // StartRealtime has not stored its handle yet.
  void StopRealtime();

  // The attempt callback of the resubscription.
  event::ResubscribeFunc resubscribeFn();
  // One new-head subscription whose loop hands each head's number to fn.
  errors::Result<event::SubscriptionPtr> receiveRealtimeBlocks(const context::Context& ctx, BlockQueueFn fn);
  // Fetches block blockNumber and pushes it to the front of the block queue.
  errors::Error queueRealtimeBlock(const context::Context& ctx, uint64_t blockNumber);

 private:
  friend errors::Result<std::shared_ptr<Syncer>> newSyncer(SyncerOpts opts, Tuning t);
  Syncer() = default;
  errors::Error realtimeLoop(const sync::SignalPtr& quit, const std::shared_ptr<jsonrpc::ClientSubscription>& sub,
                             const sync::ChanPtr<std::shared_ptr<celo::Header>>& newHeadersReceiver,
                             const BlockQueueFn& fn);

  std::shared_ptr<syncer::BatchQueue> batchQueue;
  std::shared_ptr<syncer::BlockQueue> blocksQueue;
  std::shared_ptr<chain::Chain> chain;
  logg::LoggerPtr logg;
  std::shared_ptr<stats::Stats> stats;
  jsonrpc::WSClientPtr ethClient;
  std::shared_ptr<db::DB> db;
  uint64_t initialLowerBound = 0;

  std::mutex subM_;  // guards realtimeSub
  event::SubscriptionPtr realtimeSub;
  std::shared_ptr<event::Clock> clock_;
};

// Requires a non-zero InitialLowerBound, then dials WebSocketEndpoint.
errors::Result<std::shared_ptr<Syncer>> New(SyncerOpts opts);
// New with other timings.
errors::Result<std::shared_ptr<Syncer>> newSyncer(SyncerOpts opts, Tuning t);

}  // namespace tavrin::syncer
