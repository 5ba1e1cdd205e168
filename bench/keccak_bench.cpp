// Keccak256Hash from one thread and from 16 at once: the pool must not make
// threads queue on each other.
#include <benchmark/benchmark.h>

#include <crypto++/keccak.h>

#include <vector>

#include "vexil/internal/crypto/keccak.hpp"

namespace {

using tavrin::crypto::ByteView;
using tavrin::crypto::Keccak256Hash;

void BM_Keccak256Hash(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    auto d = Keccak256Hash({ByteView(in)});
    in[0] = d[0];  // each digest feeds the next input
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Per-thread rate: with no contention the items/s of 16 threads is about 16x one thread's
// (on a machine with 16 cores), and real time per iteration stays flat.
BENCHMARK(BM_Keccak256Hash)->Arg(32)->Arg(1024)->Threads(1)->Threads(16)->UseRealTime();

// The same digests on one Crypto++ state per thread, no pool: the floor.
void BM_BareKeccak256(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0xab);
  CryptoPP::Keccak_256 k;
  uint8_t d[32];
  for (auto _ : state) {
    k.Update(in.data(), in.size());
    k.TruncatedFinal(d, sizeof d);
    in[0] = d[0];
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareKeccak256)->Arg(32)->Arg(1024)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
