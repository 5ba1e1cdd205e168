#include "platform/sync/chan.hpp"

#include <atomic>

namespace tavrin::sync::detail {

namespace {
// Rotates the first case tried so that no ready case is starved.
size_t nextStart(size_t n) {
  static std::atomic<size_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) % n;
}
}  // namespace

int select(Case* const* cases, size_t n) {
  if (n == 0) return -1;
  const size_t start = nextStart(n);
  auto scan = [&]() -> int {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (cases[i]->tryFire()) return static_cast<int>(i);
    }
    return -1;
  };
  if (int i = scan(); i >= 0) return i;

  Waiter w;
  for (size_t i = 0; i < n; ++i) cases[i]->subscribe(&w);
  int got;
  // Subscribed first, then checked: a change between the two still signals w.
  while ((got = scan()) < 0) w.wait();
  for (size_t i = 0; i < n; ++i) cases[i]->unsubscribe(&w);
  return got;
}

}  // namespace tavrin::sync::detail
