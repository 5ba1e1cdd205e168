#include "internal/processor/processor.hpp"

#include <utility>

#include "internal/pool/pool.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::processor {

std::shared_ptr<Processor> newProcessorWith(ProcessorOpts opts, std::shared_ptr<workerpool::Pool> pool,
                                            std::chrono::nanoseconds idleTime) {
  std::shared_ptr<Processor> p(new Processor());
  p->chain = std::move(opts.Chain);
  p->pool = std::move(pool);
  p->blocksQueue = std::move(opts.BlocksQueue);
  p->logg = std::move(opts.Logg);
  p->stats = std::move(opts.Stats);
  p->db = std::move(opts.DB);
  p->idleTime_ = idleTime;
  return p;
}

std::shared_ptr<Processor> NewProcessor(ProcessorOpts opts) {
  auto pool = pool::NewPool(opts.Logg);
  return newProcessorWith(std::move(opts), std::move(pool), emptyQueueIdleTime);
}

Processor::~Processor() {
  // Tasks refer to this processor: let them end before its members go.
  if (pool) pool->StopAndWait();
}

bool Processor::pollQuit() {
  std::lock_guard l(quitM_);
  if (!quitSent_ || quitTaken_) return false;
  quitTaken_ = true;
  quitCv_.notify_all();
  return true;
}

void Processor::Start() {
  for (;;) {
    if (pollQuit()) break;
    if (blocksQueue->Len() == 0) {
      // A push or the stop request ends the sleep early; only a full idle second is logged.
      if (!blocksQueue->WaitNonEmpty(idleTime_)) logg->Debug("queue empty slept for 1 second");
      continue;
    }
    // Only this loop takes blocks, so the one seen by the length test is there.
    auto taken = blocksQueue->PopFront();
    if (!taken) continue;
    auto block = std::make_shared<const celo::Block>(std::move(*taken));
    // Only this loop stops the pool; Submit fails when no worker can be started.
    if (auto err = pool->Submit([this, block] { blockTask(*block); })) {
      logg->Info("block processor error", "block", block->NumberU64(), "error", err);
    }
  }
  logg->Info("processor stopped, draining workerpool queue");
  pool->StopAndWait();
  if (auto err = db->Close()) logg->Info("error closing db", "error", err);
}

void Processor::Stop() {
  logg->Info("signaling processor shutdown");
  std::unique_lock l(quitM_);
  quitSent_ = true;
  blocksQueue->Interrupt();
  quitCv_.wait(l, [&] { return quitTaken_; });
}

void Processor::blockTask(const celo::Block& block) const {
  const celo::BigInt number = block.Number();
  logg->Info("processing", "block", number);
  if (auto err = processBlock(context::Background(), block)) {
    logg->Info("block processor error", "block", block.NumberU64(), "error", err);
  }
}

errors::Error Processor::processBlock(const context::Context& ctx, celo::Block block) const {
  const uint64_t blockNumber = block.NumberU64();

  auto [txs, err] = chain->GetTransactions(ctx, block);
  if (err) return err;
  logg->Debug("successfully fetched transactions", "txs", static_cast<int64_t>(txs.size()));

  auto [receiptsResp, rerr] = chain->GetReceipts(ctx, block);
  if (rerr) return rerr;
  logg->Debug("successfully fetched receipts", "receipts", static_cast<int64_t>(receiptsResp.size()));

  for (size_t i = 0; i < receiptsResp.size(); ++i) {
    const auto& receipt = receiptsResp[i];
    if (receipt.Status != celo::ReceiptStatusFailed) continue;
    // A replay that fails leaves the reason empty; the record is written all the same.
    auto [revertReason, replayErr] = chain->GetRevertReason(ctx, receipt.TxHash, receipt.BlockNumber);
    if (replayErr) revertReason.clear();
    std::string input = i < txs.size() ? hexutil::EncodeNoPrefix(txs[i].Data()) : std::string();
    logg->Warn("tx reverted", "hash", receipt.TxHash, "revert_reason", revertReason, "input_data", input);
  }

  if (auto werr = db->SetValue(blockNumber)) return werr;
  logg->Debug("successfully processed block", "block", blockNumber);
  return {};
}

}  // namespace tavrin::processor
