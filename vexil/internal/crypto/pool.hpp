#pragma once
// A concurrent pool of reusable objects. Each thread has a home shard, so
// threads hashing at once rarely meet on a lock; an empty home shard borrows
// from the others before a new object is made.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::crypto {

namespace detail {
// A small number fixed per thread, spreading threads over the shards.
inline size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
}  // namespace detail

template <typename T>
class Pool {
 public:
  using New = std::function<std::unique_ptr<T>()>;

  // make builds an object when the pool has none; each shard keeps at most
  // perShard idle objects, the rest are let go.
  explicit Pool(New make, size_t perShard = 4) : make_(std::move(make)), perShard_(perShard) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or a new one.
  std::unique_ptr<T> Get() {
    const size_t home = detail::threadSlot() % kShards;
    {
      Shard& s = shards_[home];
      std::lock_guard lk(s.mu);
      if (!s.items.empty()) return take(s);
    }
    for (size_t i = 1; i < kShards; i++) {
      Shard& s = shards_[(home + i) % kShards];
      std::unique_lock lk(s.mu, std::try_to_lock);
      if (lk.owns_lock() && !s.items.empty()) return take(s);
    }
    return make_();
  }

  // Hands an object back; the caller must have reset it.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    Shard& s = shards_[detail::threadSlot() % kShards];
    std::lock_guard lk(s.mu);
    if (s.items.size() < perShard_) s.items.push_back(std::move(obj));
  }

  // Idle objects held now (for tests).
  size_t Idle() {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<T>> items;
  };

  static std::unique_ptr<T> take(Shard& s) {
    auto obj = std::move(s.items.back());
    s.items.pop_back();
    return obj;
  }

  New make_;
  size_t perShard_;
  Shard shards_[kShards];
};

}  // namespace tavrin::crypto
