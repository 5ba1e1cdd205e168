/*
 * Checks Keccak256Hash against known digests, against itself over differently cut input, and from
 * many threads at once. The later tests take their expected values from plain calls on one thread,
 * so they rest on the known digests holding. All calls draw on one process-wide pool, so a state
 * used by one test may serve the next.
 */
#include "vexil/internal/crypto/keccak.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/hexutil/hexutil.hpp"

namespace tavrin::crypto {
namespace {

std::string hex(const Digest& d) { return hexutil::Encode(d.data(), d.size()); }

TEST(Keccak256Hash, KnownDigests) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {fox, "0x4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Keccak256Hash({AsBytes(c.in)})), c.want) << c.in;
  // A state handed back after a digest must come back empty: repeat in any order.
  for (int i = 0; i < 3; i++) {
    for (const auto& c : cases) EXPECT_EQ(hex(Keccak256Hash({AsBytes(c.in)})), c.want);
  }
}

TEST(Keccak256Hash, PiecesHashAsTheirConcatenation) {
  std::string whole(1000, '\0');
  // The step 7 is odd, so the pattern repeats only every 256 bytes and no two neighbouring
  // 136-byte blocks are alike.
  for (size_t i = 0; i < whole.size(); i++) whole[i] = static_cast<char>(i * 7 + 3);
  const Digest want = Keccak256Hash({AsBytes(whole)});
  // Splits on and around the 136-byte rate boundary, and empty pieces between.
  for (size_t cut : {0, 1, 135, 136, 137, 272, 999, 1000}) {
    std::string_view a(whole.data(), cut), b(whole.data() + cut, whole.size() - cut);
    EXPECT_EQ(Keccak256Hash({AsBytes(a), AsBytes(""), AsBytes(b)}), want) << cut;
  }
  std::vector<ByteView> parts;
  for (size_t i = 0; i < whole.size(); i += 100) parts.push_back(AsBytes(std::string_view(whole).substr(i, 100)));
  EXPECT_EQ(Keccak256Hash(std::span<const ByteView>(parts)), want);

  const Digest empty = Keccak256Hash({AsBytes("")});
  // With no pieces Update is never called, and finishing the untouched state gives the digest of
  // empty input.
  EXPECT_EQ(Keccak256Hash({}), empty);
  EXPECT_EQ(Keccak256Hash({AsBytes(""), AsBytes("")}), empty);
}

TEST(Keccak256Hash, ManyThreadsAgree) {
  std::vector<std::string> inputs;
  std::vector<Digest> want;
  for (int i = 0; i < 64; i++) {
    inputs.push_back(std::string(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26)));
    want.push_back(Keccak256Hash({AsBytes(inputs.back())}));
  }
  // Each thread writes only its own counter, so no lock is needed; they are read after the joins.
  std::vector<int> bad(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        // In one round the 16 threads take 16 different inputs; thread 3 cycles through 3, 19, 35
        // and 51.
        size_t i = static_cast<size_t>(round * 16 + t) % inputs.size();
        if (Keccak256Hash({AsBytes(inputs[i])}) != want[i]) bad[static_cast<size_t>(t)]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tavrin::crypto
