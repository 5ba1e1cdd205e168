#pragma once
// A worker pool: at most maxWorkers threads started lazily as tasks arrive,
// a bounded task buffer, a resizing strategy that decides when a busy pool
// grows, a panic handler for tasks that throw, idle retirement, blocking
// submit and stop-and-wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::workerpool {

using Task = std::function<void()>;

// Receives what a task threw, on the worker that ran it, while the exception
// is being handled (so PanicStackTrace() gives the frames of the throw).
using PanicHandler = std::function<void(std::exception_ptr)>;

// Asked, under the pool's lock, whether to start one more worker when every
// running worker is busy and the maximum is not reached.
class ResizingStrategy {
 public:
  virtual ~ResizingStrategy() = default;
  virtual bool Resize(int runningWorkers, int minWorkers, int maxWorkers) = 0;
};

// Logical processors usable by this process, counted once at first use; at least 1.
int NumCPU();

// Grows at once when R = numCPU / 2 (at least 1) is 1 or no worker runs;
// otherwise on the 1st, (R+1)th, (2R+1)th ... question. One instance per pool.
std::shared_ptr<ResizingStrategy> Balanced(int numCPU = NumCPU());

struct Options {
  std::shared_ptr<ResizingStrategy> strategy;  // default: Balanced()
  PanicHandler panicHandler;                   // default: a line on standard error
  int minWorkers = 0;
  // How long a worker may stay idle; also the period of the retirement check.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(5);
  // Starts a worker's thread; may throw std::system_error. Tests inject failures.
  std::function<std::thread(std::function<void()>)> startThread;
};
using Option = std::function<void(Options&)>;

Option WithStrategy(std::shared_ptr<ResizingStrategy> s);
Option WithPanicHandler(PanicHandler h);
Option WithMinWorkers(int n);
Option WithIdleTimeout(std::chrono::nanoseconds d);
Option WithThreadStarter(std::function<std::thread(std::function<void()>)> f);

// The error of Submit on a pool that was stopped.
extern const errors::Error ErrPoolStopped;  // "workerpool: submit on a stopped pool"

class Pool {
 public:
  // A maximum below 1 is taken as 1, a negative capacity as 0 (each task is
  // then handed straight to a worker). Options apply in order.
  static std::shared_ptr<Pool> New(int maxWorkers, int maxCapacity, const std::vector<Option>& opts = {});
  ~Pool();  // stops and waits, if not done yet
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands task to a new worker or to the buffer, waiting while the buffer is
  // full. Fails on a stopped pool, or when no worker runs and none can be
  // started; the task then does not run.
  errors::Error Submit(Task task);

  // Runs every task submitted so far, buffered ones included, then ends the
  // workers and the purger and returns. Later calls return at once.
  void StopAndWait();

  // One retirement check: when a worker is idle and more than the minimum
  // run, one of them ends. The purger does this every idle timeout.
  void Purge();

  // Blocks until cond holds, or the timeout passes; true on the former. cond
  // is checked under the pool's lock whenever a worker starts, goes idle or ends.
  bool WaitFor(const std::function<bool(const Pool&)>& cond, std::chrono::nanoseconds timeout);

  int MaxWorkers() const { return maxWorkers_; }
  int MaxCapacity() const { return maxCapacity_; }
  int RunningWorkers() const { return running_.load(); }
  int IdleWorkers() const { return idle_.load(); }
  uint64_t SubmittedTasks() const { return submitted_.load(); }
  uint64_t WaitingTasks() const { return waiting_.load(); }
  uint64_t SuccessfulTasks() const { return successful_.load(); }
  uint64_t FailedTasks() const { return failed_.load(); }
  uint64_t CompletedTasks() const { return successful_.load() + failed_.load(); }

 private:
  Pool(int maxWorkers, int maxCapacity, Options o);
  void worker(Task first, std::list<std::thread>::iterator self);
  void run(Task& task);
  void purger();
  void reapLocked(std::vector<std::thread>& out);
  errors::Error startLocked(Task& first);  // a new worker that runs first; mu_ held
  // Waits for room in the buffer, then appends t; returns with mu_ held,
  // false when the pool ended first. *err: no worker runs and none could start.
  bool pushLocked(std::unique_lock<std::mutex>& lk, Task t, errors::Error* err = nullptr);

  const int maxWorkers_;
  const int maxCapacity_;
  Options opts_;

  std::mutex mu_;  // the pool's one lock
  std::condition_variable taskCv_;   // workers: a task arrived, or stop
  std::condition_variable spaceCv_;  // submitters: the buffer has room / a hand-off was taken
  std::condition_variable doneCv_;   // stop-and-wait: every task finished
  std::condition_variable stateCv_;  // worker counts changed
  std::condition_variable purgeCv_;  // the purger's tick, or stop
  std::deque<Task> buffer_;
  uint64_t pushed_ = 0, taken_ = 0;  // buffer sequence numbers, for hand-off without a buffer
  uint64_t finished_ = 0;            // tasks finished, under mu_
  bool stopped_ = false;             // no further submits
  bool ending_ = false;              // workers and purger end
  bool joined_ = false;
  std::list<std::thread> threads_;                       // live workers
  std::vector<std::list<std::thread>::iterator> exited_;  // workers that ended, to join
  std::thread purger_;

  std::atomic<int> running_{0};
  std::atomic<int> idle_{0};
  std::atomic<uint64_t> submitted_{0};
  std::atomic<uint64_t> waiting_{0};
  std::atomic<uint64_t> successful_{0};
  std::atomic<uint64_t> failed_{0};
};

// The stack at the point where the exception now being handled on this thread
// was thrown, one frame per line. Call it from a catch block (a panic handler
// is called from one). When the throw was not seen, the current stack.
std::string PanicStackTrace();

// The current stack, one frame per line.
std::string CurrentStackTrace();

}  // namespace tavrin::workerpool
