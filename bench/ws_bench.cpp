// New heads from the scripted node through the WebSocket client into a
// consumer channel: throughput on one connection, and the time from the node
// starting a head on the wire to the consumer holding it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/celo/header.hpp"
#include "platform/jsonrpc/ws.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "tests/scriptednode/ws_node.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using HeaderPtr = std::shared_ptr<celo::Header>;
using scriptednode::WSNode;

struct Fixture {
  scriptednode::ScriptedNode node;
  WSNode ws{node};
  jsonrpc::WSClientPtr client;
  std::shared_ptr<jsonrpc::ClientSubscription> sub;
  // The syncer's capacity.
  sync::ChanPtr<HeaderPtr> ch = sync::MakeChan<HeaderPtr>(10);
  uint64_t next = 1;

  bool open(benchmark::State& state) {
    auto [c, err] = jsonrpc::DialWS(context::Background(), ws.url());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return false;
    }
    client = c;
    auto [s, serr] = client->SubscribeNewHead(context::Background(), ch);
    if (serr) {
      state.SkipWithError(serr.Text().c_str());
      return false;
    }
    sub = s;
    return true;
  }
  // Takes n heads in order, as the syncer's loop does: a select over the
  // headers and the subscription's end. False (with the error set) otherwise.
  bool take(benchmark::State& state, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::optional<HeaderPtr> h;
      std::optional<errors::Error> e;
      if (sync::Select(sync::RecvCase(ch, h), sync::RecvCase(sub->Err(), e)) == 1 || !h) {
        state.SkipWithError(e && *e ? e->Text().c_str() : "the subscription ended");
        return false;
      }
      if ((*h)->NumberU64() != next) {
        state.SkipWithError("a head was lost or out of order");
        return false;
      }
      ++next;
    }
    return true;
  }
};

// Bursts of heads, read by one consumer as fast as the client hands them over;
// a burst stays under the client's 20,000 undelivered heads, past which the
// subscription ends by design.
void BM_HeadsPerSecond(benchmark::State& state) {
  const auto burst = static_cast<size_t>(state.range(0));
  Fixture f;
  if (!f.open(state)) return;
  for (auto _ : state) {
    // Making the heads' text is the node's work: not counted.
    state.PauseTiming();
    f.ws.SendHeads(f.next, burst);
    state.ResumeTiming();
    if (!f.take(state, burst)) return;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(burst));
}
BENCHMARK(BM_HeadsPerSecond)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One head at a time on an idle connection: from the node's send to delivery.
void BM_HeadLatency(benchmark::State& state) {
  Fixture f;
  if (!f.open(state)) return;
  std::vector<double> us;
  for (auto _ : state) {
    f.ws.SendHeads(f.next, 1);
    if (!f.take(state, 1)) return;
    const auto got = WSNode::Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(got - f.ws.sendTimes().at(0)).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_HeadLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Latency of each head of a burst, queueing behind the ones before it.
void BM_HeadLatencyInBurst(benchmark::State& state) {
  const auto burst = static_cast<size_t>(state.range(0));
  Fixture f;
  if (!f.open(state)) return;
  std::vector<double> us;
  std::vector<WSNode::Clock::time_point> got(burst);
  for (auto _ : state) {
    f.ws.SendHeads(f.next, burst);
    for (size_t i = 0; i < burst; ++i) {
      if (!f.take(state, 1)) return;
      got[i] = WSNode::Clock::now();
    }
    auto sent = f.ws.sendTimes();
    for (size_t i = 0; i < burst; ++i) {
      us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
    }
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_HeadLatencyInBurst)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
