/*
 * Drives Pool through reuse, its per-shard limit, borrowing between threads and contention.
 * Counters in the make functions show when an object was built, and raw addresses show when an old
 * one came back. The first test stays on one thread, and so on one home shard, which makes its
 * counts exact.
 */
#include "vexil/internal/crypto/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin::crypto {
namespace {

struct Obj {
  std::atomic<int> holders{0};
};

TEST(KeccakStatePool, ReusesIdleObjectsAndKeepsABoundedNumber) {
  int made = 0;
  Pool<Obj> pool([&] { made++; return std::make_unique<Obj>(); }, 2);
  auto a = pool.Get();
  EXPECT_EQ(made, 1);
  Obj* raw = a.get();
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Idle(), 1u);
  auto b = pool.Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(made, 1);

  // b is still out and the pool is empty, so both calls build: 1 + 2 = 3.
  auto c = pool.Get(), d = pool.Get();
  EXPECT_EQ(made, 3);
  pool.Put(std::move(b));
  pool.Put(std::move(c));
  pool.Put(std::move(d));  // over the limit: let go
  EXPECT_EQ(pool.Idle(), 2u);
  pool.Put(nullptr);
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(KeccakStatePool, AnotherThreadBorrowsIdleObjects) {
  Pool<Obj> pool([] { return std::make_unique<Obj>(); });
  auto a = pool.Get();
  Obj* raw = a.get();
  pool.Put(std::move(a));
  Obj* got = nullptr;
  // A new thread gets its own slot, so it normally finds its home shard empty and borrows from
  // another.
  std::thread([&] {
    auto o = pool.Get();
    got = o.get();
    pool.Put(std::move(o));
  }).join();
  EXPECT_EQ(got, raw);
}

TEST(KeccakStatePool, AnObjectIsHeldByOneThreadAtATime) {
  std::atomic<int> made{0};
  Pool<Obj> pool([&] { made++; return std::make_unique<Obj>(); });
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        auto o = pool.Get();
        // A previous count other than 0 means another thread holds the same object now.
        if (o->holders.fetch_add(1) != 0) overlaps++;
        o->holders.fetch_sub(1);
        pool.Put(std::move(o));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(made.load(), 16 * 2);  // reuse, not one object per Get
}

}  // namespace
}  // namespace tavrin::crypto
