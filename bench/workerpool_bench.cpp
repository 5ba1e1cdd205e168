// 1,000,000 empty tasks submitted from one thread and drained: the worker pool
// against a plain mutex-and-condition-variable queue of the same capacity
// feeding the same number of threads, in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/workerpool/workerpool.hpp"

namespace {

using tavrin::workerpool::Balanced;
using tavrin::workerpool::Pool;
using tavrin::workerpool::WithStrategy;

// Both benchmarks push the same number of empty tasks through eight workers, so the time is almost
// all queueing and waking. Each round builds its pool or queue, submits from the benchmark thread
// and waits for the drain, all inside the measured time.
constexpr int kTasks = 1'000'000;
constexpr int kWorkers = 8;

// Arg: buffer capacity (1 is the service's setting).
void BM_Pool(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  int ranWorkers = 0;
  for (auto _ : state) {
    auto p = Pool::New(kWorkers, capacity, {WithStrategy(Balanced(2 * kWorkers))});
    for (int i = 0; i < kTasks; ++i) p->Submit([] {});
    // Sampled before StopAndWait, while workers may still be running; the counter reports the
    // highest sample of all rounds.
    ranWorkers = std::max(ranWorkers, p->RunningWorkers());
    p->StopAndWait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["workers"] = ranWorkers;
}
BENCHMARK(BM_Pool)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A bounded queue with fixed threads. Drain must be called once before destruction, since
// destroying a thread that was not joined ends the process.
class PlainQueue {
 public:
  PlainQueue(int threads, size_t capacity) : cap_(capacity) {
    for (int i = 0; i < threads; ++i) ts_.emplace_back([this] { work(); });
  }
  void Push(std::function<void()> t) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(t));
    ready_.notify_one();
  }
  void Drain() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that a worker cannot test the condition, miss the change and then
      // sleep through the wake-up.
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : ts_) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ready_.wait(lk, [&] { return !q_.empty() || closed_; });
      // Reached with an empty queue only after closing, so tasks still queued at Drain are run
      // first.
      if (q_.empty()) return;
      auto t = std::move(q_.front());
      q_.pop_front();
      space_.notify_one();
      // The task runs without the lock, letting other workers and the producer go on; the wait
      // above needs it held again.
      lk.unlock();
      t();
      lk.lock();
    }
  }
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<std::function<void()>> q_;
  bool closed_ = false;
  std::vector<std::thread> ts_;
};

void BM_PlainQueue(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PlainQueue q(kWorkers, capacity);
    for (int i = 0; i < kTasks; ++i) q.Push([] {});
    q.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
