// Decoding a block answer of 500 transactions of mixed kinds (header pass,
// transactions pass, every transaction hashed), against simdjson parsing the
// same bytes. Compare the two bytes_per_second figures.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>

#include "platform/celo/block.hpp"
#include "vexil/module/eth/block.hpp"
#include "tests/support/testblock.hpp"

namespace {

namespace tb = tavrin::eth::testblock;

// 500 transactions cycling through every kind of the vectors, each with its
// own nonce so that no two are alike.
const simdjson::padded_string& answer() {
  static const simdjson::padded_string text = [] {
    auto vs = tb::LoadVectors(TAVRIN_TESTDATA_DIR);
    std::vector<std::string> txs;
    for (unsigned i = 0; i < 500; i++) {
      std::string j = vs[i % vs.size()].json;
      auto at = j.find("\"nonce\":\"");
      auto end = j.find('"', at + 9);
      char nonce[32];
      std::snprintf(nonce, sizeof nonce, "0x%x", 1000 + i);
      j.replace(at + 9, end - (at + 9), nonce);
      txs.push_back(std::move(j));
    }
    return simdjson::padded_string(tb::BlockAnswer(123456, txs));
  }();
  return text;
}

void BM_DecodeBlockAnswer(benchmark::State& state) {
  const auto& text = answer();
  tavrin::celo::Block b;
  auto target = tavrin::eth::blockRetWrapper(&b);
  for (auto _ : state) {
    if (auto err = target(text)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    uint8_t x = 0;
    for (const auto& tx : b.Transactions()) x ^= tx->Hash().bytes[0];
    benchmark::DoNotOptimize(x);
    if (b.Transactions().size() != 500) state.SkipWithError("not 500 transactions");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeBlockAnswer)->Unit(benchmark::kMicrosecond);

void BM_SimdjsonParse(benchmark::State& state) {
  const auto& text = answer();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
