// Every signed transaction of the test vectors: hash, encoding and sender.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <sstream>

#include "platform/celo/celo.hpp"

namespace tavrin::celo {
namespace {

// The raw, hash and from members are compared as text with lower-case "0x" output, so the vector
// data must use that form.
struct Vector {
  std::string name;
  int64_t chainId = 0;
  std::string raw, hash, from, json;
};

std::vector<Vector> loadVectors() {
  std::ifstream in(std::string(TAVRIN_TESTDATA_DIR) + "/vectors/transactions.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  simdjson::dom::parser p;
  // The conversion to an element throws on a parse error, so a missing or broken vector file fails
  // the tests instead of yielding an empty list that passes.
  simdjson::dom::element root = p.parse(text);
  std::vector<Vector> out;
  for (simdjson::dom::element v : root["vectors"].get_array()) {
    Vector x;
    // Strings are copied because the views point into memory of the parser, which ends with this
    // function.
    x.name = std::string(std::string_view(v["name"]));
    x.chainId = int64_t(v["chainId"]);
    x.raw = std::string(std::string_view(v["raw"]));
    x.hash = std::string(std::string_view(v["hash"]));
    x.from = std::string(std::string_view(v["from"]));
    x.json = simdjson::minify(v["json"]);
    out.push_back(std::move(x));
  }
  return out;
}

const std::vector<Vector>& vectors() {
  // Loaded on first use; initialisation of a local static is thread-safe, and afterwards the list
  // is only read.
  static const std::vector<Vector> v = loadVectors();
  return v;
}

TEST(Vectors, AllKindsPresent) {
  ASSERT_GE(vectors().size(), 12u);
  std::set<uint8_t> kinds;
  for (const auto& v : vectors()) {
    auto [tx, err] = DecodeTransaction(v.json);
    ASSERT_FALSE(err) << v.name << ": " << err.Text();
    kinds.insert(tx.Type());
  }
  // Equality, not inclusion: a vector of a further kind fails here too.
  EXPECT_EQ(kinds, (std::set<uint8_t>{0x00, 0x01, 0x02, 0x7b, 0x7c}));
}

TEST(Vectors, HashAndEncodingFromJson) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto [tx, err] = DecodeTransaction(v.json);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(tx.Hash().Hex(), v.hash);
    EXPECT_EQ(hexutil::Encode(tx.MarshalBinary()), v.raw);
    // Two characters are the "0x" prefix and the rest are two per byte.
    EXPECT_EQ(tx.Size(), (v.raw.size() - 2) / 2);
  }
}

// A block's list hashes its transactions many at a time: every vector, at
// every place of a list long enough for several groups, has its own hash.
TEST(Vectors, HashAndEncodingFromBlockList) {
  for (size_t shift = 0; shift < vectors().size(); ++shift) {
    std::string list = "[";
    // With 12 vectors the list has 37 entries. The shift rotates it one place a round, so that
    // each vector visits each index.
    const size_t n = 3 * vectors().size() + 1;
    for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + vectors()[(i + shift) % vectors().size()].json;
    list += "]";
    simdjson::dom::parser p;
    auto [txs, err] = DecodeTransactions(p.parse(list));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(txs.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const auto& v = vectors()[(i + shift) % vectors().size()];
      SCOPED_TRACE(v.name);
      EXPECT_EQ(txs[i]->Hash().Hex(), v.hash);
      EXPECT_EQ(txs[i]->Size(), (v.raw.size() - 2) / 2);
    }
  }
}

TEST(Vectors, SenderRecoveredOrKindRefused) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto [tx, err] = DecodeTransaction(v.json);
    ASSERT_FALSE(err) << err.Text();
    auto signer = NewLondonSigner(v.chainId);
    auto [from, serr] = signer->Sender(tx);
    // This signer refuses the kind, so there is no sender to compare and no message to build.
    if (tx.Type() == CeloDynamicFeeTxV2Type) {
      EXPECT_TRUE(errors::Is(serr, ErrTxTypeNotSupported)) << serr.Text();
      continue;
    }
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(from.Hex(), v.from);
    // For a legacy transaction the id is derived from V, so this checks that derivation as well.
    EXPECT_EQ(tx.ChainId(), BigInt(v.chainId));

    auto [msg, merr] = AsMessage(tx, *signer);
    ASSERT_FALSE(merr) << merr.Text();
    EXPECT_EQ(msg.From.Hex(), v.from);
    EXPECT_EQ(msg.GasPrice, tx.GasPrice());
  }
}

TEST(Vectors, WrongChainIdRefused) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto [tx, err] = DecodeTransaction(v.json);
    ASSERT_FALSE(err);
    // Skipped because it is refused for its kind, which would hide the chain id error looked for
    // here.
    if (tx.Type() == CeloDynamicFeeTxV2Type) continue;
    // Chosen to differ from the vector's own id in either case.
    int64_t other = v.chainId == 42220 ? 44787 : 42220;
    auto [from, serr] = NewLondonSigner(other)->Sender(tx);
    EXPECT_TRUE(errors::Is(serr, ErrInvalidChainId)) << serr.Text();
    auto [msg, merr] = AsMessage(tx, *NewLondonSigner(other));
    EXPECT_TRUE(errors::Is(merr, ErrInvalidChainId));
  }
}

// Decoding, hashing and recovery keep per-thread state: many threads at once
// must each get what one thread gets.
TEST(Vectors, ManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round)
        for (const auto& v : vectors()) {
          auto [tx, err] = DecodeTransaction(v.json);
          // Threads count successes instead of asserting; a failed decode or a wrong hash leaves
          // the total short, and the check after the joins reports it.
          if (err || tx.Hash().Hex() != v.hash) continue;
          auto [from, serr] = NewLondonSigner(v.chainId)->Sender(tx);
          // Refusal is the right result for 0x7b, so it counts as good. With 12 vectors the total
          // must be 8 * 10 * 12 = 960.
          if (tx.Type() == CeloDynamicFeeTxV2Type ? errors::Is(serr, ErrTxTypeNotSupported) : from.Hex() == v.from)
            good++;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), int(8 * 10 * vectors().size()));
}

}  // namespace
}  // namespace tavrin::celo
