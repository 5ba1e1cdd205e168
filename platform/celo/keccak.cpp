#include "platform/celo/keccak.hpp"

#include <crypto++/keccak.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVRIN_KECCAK_WIDE 1
#endif

namespace tavrin::celo {

Hash Keccak256(const uint8_t* p, size_t n) {
  // One state per thread: making a state costs more than hashing a transaction.
  thread_local CryptoPP::Keccak_256 state;
  Hash h;
  state.Update(p, n);
  state.Final(h.data());  // Final also restarts the state
  return h;
}

#ifdef TAVRIN_KECCAK_WIDE
namespace {

constexpr size_t kRate = 136;  // bytes a block absorbs at 256-bit output
constexpr size_t kWords = kRate / 8;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// Rotation of lane x + 5y.
constexpr std::array<int, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where lane x + 5y goes: (y, 2x + 3y).
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> t{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) t[size_t(x + 5 * y)] = y + 5 * ((2 * x + 3 * y) % 5);
  return t;
}();

// GCC's rotate intrinsic starts from an "undefined" register it then warns about.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Keccak-f[1600] on eight states at once, lane i of each register one state.
__attribute__((target("avx512f"))) void permuteX8(uint64_t* lanes) {
  __m512i* state = reinterpret_cast<__m512i*>(lanes);
  // Unrolled so that every index is a constant and the lanes stay in registers.
  __m512i a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    __m512i c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      c[x] = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], 0x96), a[x + 15],
                                       a[x + 20], 0x96);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      d[x] = _mm512_xor_si512(c[(x + 4) % 5], _mm512_rolv_epi64(c[(x + 1) % 5], _mm512_set1_epi64(1)));
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i)
      b[kPi[size_t(i)]] = _mm512_rolv_epi64(_mm512_xor_si512(a[i], d[i % 5]), _mm512_set1_epi64(kRho[size_t(i)]));
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {  // b ^ (~b1 & b2) along the row
      int y = i - i % 5, x = i % 5;
      a[i] = _mm512_ternarylogic_epi64(b[i], b[y + (x + 1) % 5], b[y + (x + 2) % 5], 0xD2);
    }
    a[0] = _mm512_xor_si512(a[0], _mm512_set1_epi64(int64_t(kRoundConstants[round])));
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Keccak-f[1600] on four states at once, for processors with AVX2 only.
// r is a constant once inlined: a byte rotation is one shuffle, not three
// operations.
__attribute__((target("avx2"))) inline __m256i rol4(__m256i x, int r) {
  if (r == 8)
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                                                   5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  if (r == 56)
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                                                   7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

// The lane that pi moves to position p.
constexpr std::array<int, 25> kPiFrom = [] {
  std::array<int, 25> t{};
  for (int i = 0; i < 25; ++i) t[size_t(kPi[size_t(i)])] = i;
  return t;
}();

// One round from a into e, a row of the output at a time: with sixteen
// registers, five columns and five lanes of a row stay in them, and the
// states stay in memory.
__attribute__((target("avx2"))) inline void roundX4(const __m256i* a, __m256i* e, uint64_t rc) {
  __m256i c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                            a[x + 20]);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rol4(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    __m256i b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int i = kPiFrom[size_t(5 * y + x)];
      b[x] = rol4(_mm256_xor_si256(a[i], d[i % 5]), kRho[size_t(i)]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)  // b ^ (~b1 & b2) along the row
      e[5 * y + x] = _mm256_xor_si256(b[x], _mm256_andnot_si256(b[(x + 1) % 5], b[(x + 2) % 5]));
  }
  e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(int64_t(rc)));
}

__attribute__((target("avx2"))) void permuteX4(uint64_t* lanes) {
  __m256i* state = reinterpret_cast<__m256i*>(lanes);
  alignas(32) __m256i e[25];
  for (int round = 0; round < 24; round += 2) {
    roundX4(state, e, kRoundConstants[round]);
    roundX4(e, state, kRoundConstants[round + 1]);
  }
}

// Blocks each of count messages absorbs (the padding takes at least one
// byte); gives the most of them.
size_t blockCounts(const size_t* n, size_t count, size_t* blocks) {
  size_t most = 0;
  for (size_t i = 0; i < count; ++i) {
    blocks[i] = n[i] / kRate + 1;
    most = std::max(most, blocks[i]);
  }
  return most;
}

// Absorbs block j of every message that has one, padded where it is the
// last, into the states (word w of state i at a[w * lanes + i]). The padding
// goes straight into the state: no copy of the last block.
void absorbBlock(uint64_t* a, const uint8_t* const* p, const size_t* n, const size_t* blocks, size_t count, size_t j,
                 size_t lanes) {
  for (size_t i = 0; i < count; ++i) {
    if (j >= blocks[i]) continue;
    const uint8_t* src = p[i] + j * kRate;
    const bool last = j + 1 == blocks[i];
    const size_t len = last ? n[i] - j * kRate : kRate;  // under kRate on the last
    size_t w = 0;
    for (; 8 * w + 8 <= len; ++w) {
      uint64_t v;
      std::memcpy(&v, src + 8 * w, 8);  // little-endian lanes
      a[w * lanes + i] ^= v;
    }
    if (last) {
      const size_t rest = len - 8 * w;
      uint64_t v = 0;
      std::memcpy(&v, src + 8 * w, rest);
      a[w * lanes + i] ^= v ^ uint64_t{0x01} << (8 * rest);
      a[(kWords - 1) * lanes + i] ^= uint64_t{0x80} << 56;
    }
  }
}

// The digests of the messages whose last block was j, from the first four
// words of the states (word w of state i at digest[w * lanes + i]).
void takeDigests(const uint64_t* digest, const size_t* blocks, size_t count, size_t j, size_t lanes, Hash* out) {
  for (size_t i = 0; i < count; ++i)
    if (blocks[i] == j + 1)
      for (size_t w = 0; w < 4; ++w) std::memcpy(out[i].data() + 8 * w, &digest[w * lanes + i], 8);
}

using permuteFn = void (*)(uint64_t* lanes);

// Up to `lanes` messages on as many states, word w of state i at
// a[w * lanes + i]; each digest is taken after that message's last block.
void hashWide(const uint8_t* const* p, const size_t* n, size_t count, Hash* out, size_t lanes, permuteFn permute) {
  alignas(64) uint64_t a[25 * 8];
  std::memset(a, 0, sizeof(uint64_t) * 25 * lanes);
  size_t blocks[8];
  const size_t most = blockCounts(n, count, blocks);
  for (size_t j = 0; j < most; ++j) {
    absorbBlock(a, p, n, blocks, count, j, lanes);
    permute(a);
    takeDigests(a, blocks, count, j, lanes, out);
  }
}

struct wide {
  permuteFn permute = nullptr;
  size_t lanes = 1;
};

wide pickWide() {
  if (__builtin_cpu_supports("avx512f")) return {permuteX8, 8};
  if (__builtin_cpu_supports("avx2")) return {permuteX4, 4};
  return {};
}

}  // namespace
#endif

void Keccak256Many(const uint8_t* const* p, const size_t* n, size_t count, Hash* out) {
#ifdef TAVRIN_KECCAK_WIDE
  static const wide w = pickWide();
  if (w.permute && count >= 2) {
    // A group costs as many permutations as its longest message: groups of
    // messages with the same number of blocks waste none.
    std::vector<size_t> order(count);
    size_t most = 0;
    for (size_t i = 0; i < count; ++i) most = std::max(most, n[i] / kRate);
    if (most < 64) {
      // Counts of blocks are small: a counting sort, which keeps the order.
      size_t at[65] = {};
      for (size_t i = 0; i < count; ++i) ++at[n[i] / kRate + 1];
      for (size_t b = 1; b <= most; ++b) at[b] += at[b - 1];
      for (size_t i = 0; i < count; ++i) order[at[n[i] / kRate]++] = i;
    } else {
      for (size_t i = 0; i < count; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return n[a] / kRate < n[b] / kRate; });
    }
    for (size_t i = 0; i < count; i += w.lanes) {
      size_t k = std::min(w.lanes, count - i);
      const uint8_t* gp[8];
      size_t gn[8];
      Hash gh[8];
      for (size_t j = 0; j < k; ++j) {
        gp[j] = p[order[i + j]];
        gn[j] = n[order[i + j]];
      }
      if (k == 1)
        gh[0] = Keccak256(gp[0], gn[0]);
      else
        hashWide(gp, gn, k, gh, w.lanes, w.permute);
      for (size_t j = 0; j < k; ++j) out[order[i + j]] = gh[j];
    }
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) out[i] = Keccak256(p[i], n[i]);
}

}  // namespace tavrin::celo
