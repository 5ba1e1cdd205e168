// The chain facade against the scripted node: the transactions and receipts
// of a 500-transaction block, and revert replays from the worker count.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/chain/chain.hpp"
#include "tests/support/vectors_testutil.hpp"
#include "platform/celo/json.hpp"
#include "platform/jsonrpc/http.hpp"
#include "tests/scriptednode/scripted_node.hpp"

namespace {

using namespace tavrin;
using scriptednode::Answer;
using scriptednode::ScriptedNode;

const std::vector<std::string> kKinds = {"legacy-eip155-44787", "eip2930-44787", "eip1559-44787",
                                         "eip1559-create-44787", "cip42-44787", "celo-legacy-44787"};

const orvane::testutil::Vector& vec(const std::string& name) {
  return orvane::testutil::Vec(TAVRIN_TESTDATA_DIR, name);
}

std::string receiptJSON(const std::string& txHash, int status) {
  return R"({"status":"0x)" + std::to_string(status) + R"(","transactionHash":")" + txHash +
         R"(","blockNumber":"0x1f","cumulativeGasUsed":"0x5208","gasUsed":"0x5208","logsBloom":"0x)" +
         std::string(512, '0') + R"(","logs":[],"type":"0x2","effectiveGasPrice":"0x3b9aca00"})";
}

// One node for every benchmark, answering each vector by its hash.
struct Fixture {
  ScriptedNode node;
  std::shared_ptr<chain::Chain> chain;
  celo::Block block;  // 500 transactions of the six kinds the signer handles

  Fixture() {
    for (const auto& k : kKinds) {
      const auto& v = vec(k);
      std::string p = "[\"" + v.hash + "\"]";
      node.On("eth_getTransactionByHash", p, Answer::Result(v.json));
      node.On("eth_getTransactionReceipt", p, Answer::Result(receiptJSON(v.hash, 0)));
    }
    node.On("eth_call", Answer::Error(3, "execution reverted: ERC20: transfer amount exceeds balance"));
    chain = chain::New({.RPCEndpoint = node.url(), .TestNet = true, .Logg = nullptr}).value;
    celo::Transactions txs;
    for (size_t i = 0; i < 500; ++i) {
      txs.push_back(std::make_shared<const celo::Transaction>(
          celo::DecodeTransaction(vec(kKinds[i % kKinds.size()]).json).value));
    }
    celo::Header h;
    h.Number = 31;
    block = celo::NewBlockWithHeader(h).WithBody(std::move(txs), nullptr, nullptr);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Both fetches of one block through the facade.
void BM_TransactionsAndReceipts500(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto [txs, err] = f.chain->GetTransactions({}, f.block);
    auto [receipts, rerr] = f.chain->GetReceipts({}, f.block);
    if (err || rerr || txs.size() != 500 || receipts.size() != 500) {
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(txs.data());
    benchmark::DoNotOptimize(receipts.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = blocks");
}
BENCHMARK(BM_TransactionsAndReceipts500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two exchanges alone: the same batches straight through the HTTP
// JSON-RPC client (encoding, HTTP, the node, matching by id), nothing decoded.
// The facade's time minus this is what it spends outside the exchanges.
bool exchangesOnly(jsonrpc::HTTPClient& http, const std::vector<std::string>& hashes) {
  for (const char* method : {"eth_getTransactionByHash", "eth_getTransactionReceipt"}) {
    std::vector<jsonrpc::BatchElem> elems(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      elems[i].Method = method;
      elems[i].Args = {jsonrpc::Value(hashes[i])};
      elems[i].Result = std::make_shared<std::string>();
    }
    if (http.BatchCall({}, elems)) return false;
    benchmark::DoNotOptimize(elems.data());
  }
  return true;
}

std::vector<std::string> hashesOf(const celo::Block& b) {
  std::vector<std::string> hashes;
  for (const auto& tx : b.Transactions()) hashes.push_back(tx->Hash().Hex());
  return hashes;
}

void BM_ExchangesOnly500(benchmark::State& state) {
  auto& f = fixture();
  auto [http, err] = jsonrpc::NewHTTPClient(f.node.url());
  if (err) {
    state.SkipWithError("client");
    return;
  }
  auto hashes = hashesOf(f.block);
  for (auto _ : state) {
    if (!exchangesOnly(*http, hashes)) {
      state.SkipWithError("batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangesOnly500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both measures interleaved in one loop, so load on the machine hits them
// alike. The node runs in this process on its own threads, so wall time of an
// exchange swings with it; the calling thread's CPU time does not. The work
// outside the exchanges (making 1000 calls, decoding 1000 answers) is the
// facade's thread CPU time minus that of the bare exchanges; outside_share is
// that work over the facade's wall time per block.
double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void BM_OutsideShare500(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& f = fixture();
  auto [http, err] = jsonrpc::NewHTTPClient(f.node.url());
  if (err) {
    state.SkipWithError("client");
    return;
  }
  auto hashes = hashesOf(f.block);
  Clock::duration facadeWall{};
  double facadeCPU = 0, bareCPU = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = threadCPUms();
    auto [txs, terr] = f.chain->GetTransactions({}, f.block);
    auto [receipts, rerr] = f.chain->GetReceipts({}, f.block);
    double c1 = threadCPUms();
    auto t1 = Clock::now();
    bool ok = exchangesOnly(*http, hashes);
    double c2 = threadCPUms();
    if (terr || rerr || !ok) {
      state.SkipWithError("fetch failed");
      return;
    }
    facadeWall += t1 - t0;
    facadeCPU += c1 - c0;
    bareCPU += c2 - c1;
  }
  double n = double(state.iterations());
  double wall = std::chrono::duration<double, std::milli>(facadeWall).count() / n;
  state.counters["facade_ms"] = wall;
  state.counters["facade_cpu_ms"] = facadeCPU / n;
  state.counters["exchanges_cpu_ms"] = bareCPU / n;
  state.counters["outside_share"] = (facadeCPU - bareCPU) / n / wall;
}
BENCHMARK(BM_OutsideShare500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Revert replays (fetch, recovery, eth_call) from 40 threads at once.
void BM_GetRevertReason(benchmark::State& state) {
  auto& f = fixture();
  static std::atomic<int64_t> failures{0};
  if (state.thread_index() == 0) failures = 0;
  const auto& v = vec(kKinds[state.thread_index() % kKinds.size()]);
  auto hash = celo::HexToHash(v.hash).value;
  hexutil::BigInt number(31);
  for (auto _ : state) {
    auto [reason, err] = f.chain->GetRevertReason({}, hash, number);
    if (err || reason != "ERC20: transfer amount exceeds balance") failures.fetch_add(1);
    benchmark::DoNotOptimize(reason.data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["errors"] = benchmark::Counter(double(failures.load()));
}
BENCHMARK(BM_GetRevertReason)->Threads(1)->Threads(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
