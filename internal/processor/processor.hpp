#pragma once
// The block processor: its loop takes the newest queued block and hands it to
// the worker pool; a task fetches the block's transactions and receipts, logs
// every reverted transaction with its reason and input data, and records the
// block in the progress store.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/chain/chain.hpp"
#include "internal/db/db.hpp"
#include "internal/stats/stats.hpp"
#include "internal/syncer/queue.hpp"
#include "logg/logg.hpp"
#include "platform/celo/block.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/workerpool/workerpool.hpp"

namespace tavrin::processor {

// How long the loop sleeps when it finds the block queue empty.
inline constexpr std::chrono::seconds emptyQueueIdleTime{1};

struct ProcessorOpts {
  std::shared_ptr<chain::Chain> Chain;
  std::shared_ptr<syncer::BlockQueue> BlocksQueue;
  logg::LoggerPtr Logg;
  std::shared_ptr<stats::Stats> Stats;
  std::shared_ptr<db::DB> DB;
};

class Processor {
 public:
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The loop; returns after the stop request, once every submitted block has
  // been processed and the progress store is closed. Run it once.
  void Start();
  // Hands the loop its stop request and returns when the loop has taken it.
  // Call it once, from another thread, while Start runs or before it begins.
  void Stop();

  // One block: transactions, receipts, revert reasons, the progress record.
  errors::Error processBlock(const context::Context& ctx, celo::Block block) const;

 private:
  friend std::shared_ptr<Processor> NewProcessor(ProcessorOpts opts);
  friend std::shared_ptr<Processor> newProcessorWith(ProcessorOpts, std::shared_ptr<workerpool::Pool>,
                                                     std::chrono::nanoseconds);
  Processor() = default;
  void blockTask(const celo::Block& block) const;
  // Step 1 of the loop: true when a stop request was there (and is now taken).
  bool pollQuit();

  std::shared_ptr<chain::Chain> chain;
  std::shared_ptr<workerpool::Pool> pool;
  std::shared_ptr<syncer::BlockQueue> blocksQueue;
  logg::LoggerPtr logg;
  std::shared_ptr<stats::Stats> stats;
  std::shared_ptr<db::DB> db;

  // quit: a rendezvous between Stop and the loop's poll.
  std::mutex quitM_;
  std::condition_variable quitCv_;
  bool quitSent_ = false;
  bool quitTaken_ = false;

  std::chrono::nanoseconds idleTime_ = emptyQueueIdleTime;
};

// Makes the worker pool (pool::NewPool); cannot fail.
std::shared_ptr<Processor> NewProcessor(ProcessorOpts opts);

// NewProcessor with a given pool and idle sleep; tests shorten the sleep.
std::shared_ptr<Processor> newProcessorWith(ProcessorOpts opts, std::shared_ptr<workerpool::Pool> pool,
                                            std::chrono::nanoseconds idleTime);

}  // namespace tavrin::processor
