// Cost of one record: the text form with five attributes written to /dev/null
// (one write per record, as to standard error), and a record below the level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "logg/logg.hpp"

namespace {

using tavrin::logg::FdSink;
using tavrin::logg::LevelInfo;
using tavrin::logg::Logger;
using tavrin::logg::NewLogg;

// Times a Warn call with five attributes through a file descriptor sink and again through a sink
// that discards the line, so the gap between the two is the cost of output. A third loop times a
// Debug call on a logger set to LevelInfo. The first and third loops share one logger, and the
// block number changes on every pass.
struct Hash {
  std::string Hex() const { return "0x9c4bd6ac2f3a0ef1d8b8c31a41cdfd0d8b8e4f0a37e2a9f1d7c9b0e1f2a3b4c5"; }
};

std::shared_ptr<Logger> devNullLogger() {
  // A function-local static is initialised once even when threads arrive together, so the
  // 40-thread run shares one logger and one descriptor, and its figure includes any contention on
  // them.
  static std::shared_ptr<Logger> lo = [] {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return NewLogg({.LogLevel = LevelInfo}, std::make_shared<FdSink>(fd));
  }();
  return lo;
}

void BM_TextRecordFiveAttrs(benchmark::State& state) {
  auto lo = devNullLogger();
  const Hash h;
  const std::string reason = "execution reverted: not enough funds";
  uint64_t block = 21000000;
  for (auto _ : state) {
    lo->Warn("tx reverted", "block", block, "hash", h, "revert_reason", reason, "input_data", "a9059cbb000000",
             "txs", 42);
    block++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRecordFiveAttrs)->Threads(1)->Threads(40)->UseRealTime();

// The same record without the write(2): the cost of building the line.
void BM_TextRecordFiveAttrsFormatOnly(benchmark::State& state) {
  struct Discard final : tavrin::logg::Sink {
    // Handing the pointer to DoNotOptimize makes the finished line count as used, although it goes
    // nowhere.
    void Write(std::string_view line) noexcept override { benchmark::DoNotOptimize(line.data()); }
  };
  static auto lo = NewLogg({.LogLevel = LevelInfo}, std::make_shared<Discard>());
  const Hash h;
  const std::string reason = "execution reverted: not enough funds";
  uint64_t block = 21000000;
  for (auto _ : state) {
    lo->Warn("tx reverted", "block", block, "hash", h, "revert_reason", reason, "input_data", "a9059cbb000000",
             "txs", 42);
    block++;
  }
}
BENCHMARK(BM_TextRecordFiveAttrsFormatOnly);

void BM_DroppedDebugRecord(benchmark::State& state) {
  auto lo = devNullLogger();
  uint64_t block = 1;
  for (auto _ : state) {
    lo->Debug("received block", "block", block, "hash", "0x00");
    // Keeps block observable, since a dropped record leaves no output that would hold the loop in
    // place.
    benchmark::DoNotOptimize(block);
    block++;
  }
}
BENCHMARK(BM_DroppedDebugRecord);

}  // namespace

BENCHMARK_MAIN();
