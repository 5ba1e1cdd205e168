// Transaction decoding with hashing against bare simdjson parsing, and sender
// recovery against bare secp256k1 recovery, on the same data in the same run.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fstream>
#include <sstream>

#include "platform/celo/celo.hpp"
#include "platform/celo/txencoding.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::celo;

struct Vector {
  int64_t chainId;
  std::string json;  // the node's object, with the block members a node adds
};

// Reading goes through simdjson's throwing conversions, so a missing file, a parse error or an
// absent "vectors", "json" or "chainId" ends the run with an exception. The elements point into
// the parser p, so the texts are copied out before it goes away.
std::vector<Vector> loadVectors() {
  std::ifstream in(std::string(TAVRIN_TESTDATA_DIR) + "/vectors/transactions.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  simdjson::dom::parser p;
  simdjson::dom::element root = p.parse(text);
  std::vector<Vector> out;
  for (simdjson::dom::element v : root["vectors"].get_array()) {
    std::string obj = simdjson::minify(v["json"]);
    // Dropping the closing brace lets more members be appended: {"a":"0x1"} becomes {"a":"0x1" and
    // then gains ,"blockHash":... and a new brace. The added text starts with a comma, so the
    // vector's object must not be empty.
    obj.pop_back();
    obj += R"(,"blockHash":"0x8a1bd4f1e7bb5b6e1b0b5c8b8f1c7e0c1d2e3f405162738495a6b7c8d9e0f1a2","blockNumber":"0x1a2b3c","transactionIndex":"0x2"})";
    out.push_back({int64_t(v["chainId"]), std::move(obj)});
  }
  return out;
}

const std::vector<Vector>& vectors() {
  static const auto v = loadVectors();
  return v;
}

// 500 transactions of mixed kinds, as the "transactions" list of a block.
const std::string& blockList() {
  // The vectors repeat in order: if there were 8 of them, entries 0, 8 and 16 would be the same
  // text, so equal transactions do occur in the list.
  static const std::string s = [] {
    std::string out = "[";
    for (int i = 0; i < 500; ++i) {
      if (i) out += ',';
      out += vectors()[size_t(i) % vectors().size()].json;
    }
    return out + "]";
  }();
  return s;
}

void BM_SimdjsonParse500(benchmark::State& st) {
  simdjson::dom::parser p;
  const std::string& text = blockList();
  // The copy with the padding simdjson wants is made before the loop, so that copying is not
  // timed.
  simdjson::padded_string padded(text);
  for (auto _ : st) {
    simdjson::dom::element e;
    if (p.parse(padded).get(e)) st.SkipWithError("parse");
    benchmark::DoNotOptimize(e);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SimdjsonParse500);

void BM_DecodeAndHash500(benchmark::State& st) {
  simdjson::dom::parser p;
  const std::string& text = blockList();
  simdjson::padded_string padded(text);
  for (auto _ : st) {
    simdjson::dom::element e;
    if (p.parse(padded).get(e)) st.SkipWithError("parse");
    auto [txs, err] = DecodeTransactions(e);
    if (err || txs.size() != 500) st.SkipWithError("decode");
    benchmark::DoNotOptimize(txs.back()->Hash());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
  // A rate counter is divided by the measured time: 100 iterations in 2 seconds give 100 * 500 / 2
  // = 25000 tx/s.
  st.counters["tx/s"] = benchmark::Counter(double(st.iterations()) * 500, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndHash500);

// The hashing alone: the 500 transactions' encodings, hashed as a block's
// are (sharing permutations where the processor can) and one by one.
const Transactions& blockTxs() {
  static const auto txs = [] {
    simdjson::dom::parser p;
    simdjson::padded_string padded(blockList());
    return DecodeTransactions(p.parse(padded)).value;
  }();
  return txs;
}

// Kept in the order of blockTxs(). The static vector does not change once built, so pointers into
// it stay valid for the whole run.
const std::vector<Bytes>& encodings() {
  static const auto e = [] {
    std::vector<Bytes> out;
    for (const auto& tx : blockTxs()) out.push_back(tx->MarshalBinary());
    return out;
  }();
  return e;
}

void BM_Hash500Many(benchmark::State& st) {
  std::vector<const uint8_t*> ptr;
  std::vector<size_t> len;
  // Keccak256Many takes parallel arrays: ptr[i] and len[i] describe one input, and out, sized from
  // ptr, has room for its hash.
  for (const auto& b : encodings()) ptr.push_back(b.data()), len.push_back(b.size());
  std::vector<Hash> out(ptr.size());
  for (auto _ : st) {
    Keccak256Many(ptr.data(), len.data(), ptr.size(), out.data());
    benchmark::DoNotOptimize(out.back());
  }
}
BENCHMARK(BM_Hash500Many);

void BM_Hash500OneByOne(benchmark::State& st) {
  for (auto _ : st)
    for (const auto& b : encodings()) benchmark::DoNotOptimize(Keccak256(b));
}
BENCHMARK(BM_Hash500OneByOne);

// The signed encodings of the 500 into one buffer, as the block decoder makes
// them before hashing.
void BM_Encode500(benchmark::State& st) {
  rlp::Encoder e;
  for (auto _ : st) {
    e.Reset();
    for (const auto& tx : blockTxs()) detail::EncodeTx(tx->Inner(), e, detail::EncodeMode::Signed, nullptr);
    benchmark::DoNotOptimize(e.bytes().data());
  }
}
BENCHMARK(BM_Encode500);

// As a batch answer gives them: each transaction its own text.
void BM_DecodeAndHash500Texts(benchmark::State& st) {
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (int i = 0; i < 500; ++i) {
    texts.push_back(vectors()[size_t(i) % vectors().size()].json);
    // The sum covers the objects alone. The list text of blockList() is 501 bytes longer, from 499
    // commas and two brackets.
    bytes += texts.back().size();
  }
  for (auto _ : st) {
    for (const auto& t : texts) {
      auto [tx, err] = DecodeTransaction(t);
      if (err) st.SkipWithError("decode");
      benchmark::DoNotOptimize(tx.Hash());
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_DecodeAndHash500Texts);

// The recoverable vectors, each with its signer.
struct Signed {
  Transaction tx;
  SignerPtr signer;
  Hash sighash;
  // Held in parsed form, so that the bare benchmark times the recovery without the parsing.
  secp256k1_ecdsa_recoverable_signature sig;
};

const secp256k1_context* benchContext() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

const std::vector<Signed>& signedTxs() {
  static const auto v = [] {
    std::vector<Signed> out;
    for (const auto& vec : vectors()) {
      auto [tx, err] = DecodeTransaction(vec.json);
      auto signer = NewLondonSigner(vec.chainId);
      // Vectors that do not decode or have no recoverable sender are left out, so both recovery
      // benchmarks run on the same usable set. The signer is asked only once the decode has
      // succeeded.
      if (err || signer->Sender(tx).err) continue;
      Signed s{tx, signer, signer->SigHash(tx).value, {}};
      uint8_t compact[64];
      std::copy(tx.Inner().R.be.begin(), tx.Inner().R.be.end(), compact);
      std::copy(tx.Inner().S.be.begin(), tx.Inner().S.be.end(), compact + 32);
      // A legacy V carries the chain id: V = 2 * chainId + 35 + recid. For chain 44787 that is
      // 89609 or 89610, and (V - 35) & 1 gives 0 or 1. The older values 27 and 28 also give 0 and
      // 1, since the unsigned wrap keeps the parity. In the other types V is the recovery id
      // itself.
      int recid = tx.Type() == LegacyTxType ? int((tx.Inner().V.Low64() - 35) & 1) : int(tx.Inner().V.Low64());
      secp256k1_ecdsa_recoverable_signature_parse_compact(benchContext(), &s.sig, compact, recid);
      out.push_back(s);
    }
    return out;
  }();
  return v;
}

void BM_Sender(benchmark::State& st) {
  const auto& txs = signedTxs();
  size_t i = 0;
  for (auto _ : st) {
    // Walks the set round and round, in the same order as the bare benchmark. The modulo needs at
    // least one recoverable vector.
    const auto& s = txs[i++ % txs.size()];
    auto [from, err] = s.signer->Sender(s.tx);
    if (err) st.SkipWithError("sender");
    benchmark::DoNotOptimize(from);
  }
  st.counters["recoveries/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sender);

void BM_BareSecp256k1Recover(benchmark::State& st) {
  const auto& txs = signedTxs();
  size_t i = 0;
  for (auto _ : st) {
    const auto& s = txs[i++ % txs.size()];
    secp256k1_pubkey pub;
    // The signing hash was computed beforehand and the result stays a public key, so hashing the
    // transaction and deriving an address are not part of this time.
    if (!secp256k1_ecdsa_recover(benchContext(), &pub, &s.sig, s.sighash.data())) st.SkipWithError("recover");
    benchmark::DoNotOptimize(pub);
  }
  st.counters["recoveries/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSecp256k1Recover);

}  // namespace

BENCHMARK_MAIN();
