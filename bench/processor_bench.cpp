// Blocks through processBlock (two batches, the replays, one synced write)
// and through the syncer's fetch-and-queue, against the scripted node.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/pool/pool.hpp"
#include "internal/processor/processor.hpp"
#include "internal/syncer/syncer.hpp"
#include "tests/support/testnode.hpp"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

// Measures block handling at three depths: one processBlock call, the processor's own loop
// draining a filled queue, and the syncer queueing a block by number. Env holds what they share: a
// scripted node, a chain client pointed at it, a database in a temporary directory and the block
// queue. makeBlock registers a block with the node and also returns it decoded, so a benchmark
// must call it before anything asks the node for that number. The processor and syncer are built
// inside each benchmark on top of an Env that outlives them.
struct Env {
  scriptednode::ScriptedNode node;
  scriptednode::WSNode ws{node};
  testnode::Chain tc{node};
  logg::LoggerPtr lo = logg::NewLogg({}, std::make_shared<testnode::Sink>());
  fs::path dir;
  std::shared_ptr<chain::Chain> ch;
  std::shared_ptr<db::DB> store;
  std::shared_ptr<syncer::BlockQueue> queue = std::make_shared<syncer::BlockQueue>();

  Env() {
    // mkdtemp overwrites the X characters in place, so it needs a mutable string and not a
    // temporary path.
    std::string tmpl = (fs::temp_directory_path() / "processor_bench.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ch = chain::New({.RPCEndpoint = node.url(), .TestNet = true, .Logg = lo}).value;
    store = db::Open((dir / "db").string(), {.Logg = lo}).value;
  }
  ~Env() {
    // The store is closed before its directory is deleted, so that it is not left working on files
    // that are gone.
    store->Close();
    fs::remove_all(dir);
  }
};

// A block of n transactions, one of them failed when failed is set.
celo::Block makeBlock(Env& e, uint64_t number, int n, bool failed) {
  const auto& v = testnode::vectorJSON(TAVRIN_TESTDATA_DIR);
  std::vector<std::string> names;
  for (const auto& [name, json] : v) {
    // Picks the sample transactions whose names end in 44787, leaving out the cip64 ones; the loop
    // below cycles through them when n is larger than the list.
    if (name.ends_with("44787") && name.find("cip64") == std::string::npos) names.push_back(name);
  }
  std::vector<testnode::Tx> txs;
  celo::Transactions list;
  for (int i = 0; i < n; ++i) {
    // Distinct transactions: vary the input data.
    char input[32];
    // Block number and index make the input unique: block 1000, index 10 gives 0x000003e8000a.
    // Eight and four padded digits keep the hex length even for these numbers.
    std::snprintf(input, sizeof input, "0x%08llx%04x", static_cast<unsigned long long>(number), i);
    // Only index 0 can fail, so a block has at most one failed transaction, and an empty block has
    // none whatever the flag says.
    auto t = testnode::makeTx(testnode::withInput(v.at(names[i % names.size()]), input), failed && i == 0);
    auto [tx, err] = celo::DecodeTransaction(t.json);
    list.push_back(std::make_shared<const celo::Transaction>(std::move(tx)));
    txs.push_back(std::move(t));
  }
  // The node gets the same transactions, in the same order, as the body returned below.
  e.tc.AddBlock(number, txs);
  celo::Header h;
  h.Number = number;
  return celo::NewBlockWithHeader(h).WithBody(std::move(list), nullptr, nullptr);
}

void BM_ProcessBlock(benchmark::State& state) {
  Env e;
  auto proc = processor::NewProcessor(
      {.Chain = e.ch, .BlocksQueue = e.queue, .Logg = e.lo, .Stats = stats::New(e.lo), .DB = e.store});
  auto block = makeBlock(e, 1000, static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto err = proc->processBlock(context::Background(), block);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["txs"] = static_cast<double>(state.range(0));
}
// The pairs are transaction count and failed flag; {10, 0} against {10, 1} shows what a single
// failed transaction adds. Wall time is used because waiting for the node takes no CPU time.
BENCHMARK(BM_ProcessBlock)->Args({0, 0})->Args({1, 1})->Args({10, 0})->Args({10, 1})->Args({100, 1})->UseRealTime();

// Blocks per second through the loop and a full pool, from a filled queue.
void BM_ProcessorLoop(benchmark::State& state) {
  Env e;
  const int perRound = 200;
  std::vector<celo::Block> blocks;
  for (int i = 0; i < perRound; ++i) blocks.push_back(makeBlock(e, 2000 + i, 10, true));
  for (auto _ : state) {
    // Opening the store, building the processor and queueing the 200 blocks stay outside the
    // measured time; starting and stopping the loop's thread are inside it.
    state.PauseTiming();
    auto store = db::Open((e.dir / ("loop" + std::to_string(state.iterations()))).string(), {.Logg = e.lo}).value;
    auto proc = processor::NewProcessor(
        {.Chain = e.ch, .BlocksQueue = e.queue, .Logg = e.lo, .Stats = stats::New(e.lo), .DB = store});
    for (auto& b : blocks) e.queue->PushFront(b);
    state.ResumeTiming();
    // Start gets its own thread so that this one can watch the queue and call Stop once it is
    // empty. The watch sleeps 200 microseconds between looks, which is small against a round of
    // 200 blocks.
    std::thread loop([&] { proc->Start(); });
    while (e.queue->Len() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    proc->Stop();
    // The join must come before the end of the round, because the thread uses proc, which is
    // destroyed there.
    loop.join();
  }
  state.SetItemsProcessed(state.iterations() * perRound);
}
BENCHMARK(BM_ProcessorLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueueRealtimeBlock(benchmark::State& state) {
  Env e;
  // The returned block is not needed: the call is made to register block 3000 with the node.
  makeBlock(e, 3000, static_cast<int>(state.range(0)), false);
  auto [s, err] = syncer::New({.WebSocketEndpoint = e.ws.url(),
                               .BatchQueue = std::make_shared<syncer::BatchQueue>(),
                               .BlocksQueue = e.queue,
                               .Chain = e.ch,
                               .Logg = e.lo,
                               .Stats = stats::New(e.lo),
                               .DB = e.store,
                               .InitialLowerBound = 1});
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto qerr = s->queueRealtimeBlock(context::Background(), 3000)) state.SkipWithError(qerr.Text().c_str());
    // Takes the block off again, so the queue does not grow with the number of iterations.
    e.queue->PopFront();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueRealtimeBlock)->Arg(0)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
