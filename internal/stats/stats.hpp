#pragma once
// Counters created at start-up and handed to the syncer and the processor.
#include <atomic>
#include <cstdint>
#include <memory>


namespace tavrin::logg {
class Logger;
}  // namespace tavrin::logg

namespace tavrin::stats {

struct Stats {
  std::shared_ptr<logg::Logger> logg;
  std::atomic<uint64_t> latestBlock{0};
  std::atomic<uint64_t> latestCheckpointBlock{0};
  std::atomic<uint32_t> missingCount{0};
  std::atomic<uint32_t> historicalQueueSize{0};
};

// A Stats holding logg, every counter zero.
std::shared_ptr<Stats> New(std::shared_ptr<logg::Logger> logg);

}  // namespace tavrin::stats
