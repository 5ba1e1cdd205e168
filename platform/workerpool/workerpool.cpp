/*
 * Runs submitted tasks on a bounded set of threads that grows on demand and shrinks when idle.
 * Submit either starts a worker with the task as its first, or puts it in a buffer that workers
 * drain in order. The buffer and the thread list change under one mutex, while tasks run without
 * it. A periodic thread joins workers that have left and retires one idle worker per tick by
 * queueing an empty task. Stopping refuses new submits, waits until as many tasks have finished as
 * were submitted, then joins every thread.
 */
#include "platform/workerpool/workerpool.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <cstdio>

namespace tavrin::workerpool {

const errors::Error ErrPoolStopped = errors::New("workerpool: submit on a stopped pool");

namespace {

class balanced final : public ResizingStrategy {
 public:
  explicit balanced(int numCPU) : r_(numCPU / 2 < 1 ? 1 : numCPU / 2) {}
  bool Resize(int runningWorkers, int, int) override {
    if (r_ == 1 || runningWorkers == 0) return true;
    ++count_;
    // With numCPU 8, r_ is 4: counts 1, 5 and 9 leave remainder 1 and grow, the others do not. An
    // r_ of 1 has to be answered above, since the remainder would be 0 every time.
    return count_ % static_cast<uint64_t>(r_) == 1;
  }

 private:
  const int r_;
  uint64_t count_ = 0;  // under the pool's lock
};

std::string panicText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void defaultPanicHandler(std::exception_ptr ep) {
  std::string text = panicText(ep);
  // The catch blocks of panicText are over, so the exception being handled is again the one the
  // worker caught, which is what the trace looks up.
  std::string trace = PanicStackTrace();
  std::fprintf(stderr, "worker exited from a panic: %s\n%s", text.c_str(), trace.c_str());
}

}  // namespace

int NumCPU() {
  static const int n = [] {
    // The affinity mask is asked first because it can hold fewer processors than the machine has.
    // If the call fails, hardware_concurrency answers, and that may be 0.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) return c;
    }
    unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
  }();
  return n;
}

std::shared_ptr<ResizingStrategy> Balanced(int numCPU) { return std::make_shared<balanced>(numCPU); }

Option WithStrategy(std::shared_ptr<ResizingStrategy> s) {
  return [s = std::move(s)](Options& o) { o.strategy = s; };
}
Option WithPanicHandler(PanicHandler h) {
  return [h = std::move(h)](Options& o) { o.panicHandler = h; };
}
Option WithMinWorkers(int n) {
  return [n](Options& o) { o.minWorkers = n < 0 ? 0 : n; };
}
Option WithIdleTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) { o.idleTimeout = d; };
}
Option WithThreadStarter(std::function<std::thread(std::function<void()>)> f) {
  return [f = std::move(f)](Options& o) { o.startThread = f; };
}

std::shared_ptr<Pool> Pool::New(int maxWorkers, int maxCapacity, const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  if (!o.strategy) o.strategy = Balanced();
  if (!o.panicHandler) o.panicHandler = defaultPanicHandler;
  // A zero or negative period would make the purger loop without pause.
  if (o.idleTimeout <= std::chrono::nanoseconds::zero()) o.idleTimeout = std::chrono::seconds(5);
  if (!o.startThread) o.startThread = [](std::function<void()> f) { return std::thread(std::move(f)); };
  return std::shared_ptr<Pool>(new Pool(maxWorkers, maxCapacity, std::move(o)));
}

Pool::Pool(int maxWorkers, int maxCapacity, Options o)
    : maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers),
      maxCapacity_(maxCapacity < 0 ? 0 : maxCapacity),
      opts_(std::move(o)) {
  if (opts_.minWorkers > maxWorkers_) opts_.minWorkers = maxWorkers_;
  // Started in the body, when every member is initialised, because the new thread locks mu_ and
  // reads opts_ at once.
  purger_ = std::thread(&Pool::purger, this);
}

Pool::~Pool() { StopAndWait(); }

errors::Error Pool::Submit(Task task) {
  if (!task) task = [] {};  // the empty task is the retirement signal
  std::unique_lock lk(mu_);
  if (stopped_) return ErrPoolStopped;
  // Counted before any wait for room, so a stop that begins meanwhile still waits for this task.
  submitted_.fetch_add(1);
  const int running = running_.load();
  bool start = false;
  if (running >= maxWorkers_) {
    start = false;
  } else if (running > 0 && idle_.load() > 0) {
    start = false;  // an idle worker takes it from the buffer
  } else {
    start = opts_.strategy->Resize(running, opts_.minWorkers, maxWorkers_);
  }
  errors::Error err;
  if (start) {
    err = startLocked(task);
    if (!err) return {};
    if (running == 0) {
      submitted_.fetch_sub(1);  // never runs: stop-and-wait must not wait for it
      return err;
    }
    err = {};  // the running workers take it from the buffer
  }
  waiting_.fetch_add(1);
  pushLocked(lk, std::move(task), &err);
  return err;
}

errors::Error Pool::startLocked(Task& first) {
  // List iterators survive inserts and erasures of other elements, so a worker can carry its own
  // position for its whole life.
  auto it = threads_.emplace(threads_.end());
  // The task stays ours until a thread has really started.
  auto holder = std::make_shared<Task>(std::move(first));
  // The worker may begin its first task before the assignment to *it is done, but it uses its
  // iterator only after taking mu_, which is held here.
  try {
    *it = opts_.startThread([this, holder, it] { worker(std::move(*holder), it); });
  } catch (const std::exception& e) {
    threads_.erase(it);
    first = std::move(*holder);
    return errors::Errorf("workerpool: start worker: {}", e.what());
  }
  running_.fetch_add(1);
  stateCv_.notify_all();
  return {};
}

bool Pool::pushLocked(std::unique_lock<std::mutex>& lk, Task t, errors::Error* err) {
  // With capacity 0 the deque still takes one entry, the slot for the hand-off completed below.
  const size_t room = maxCapacity_ > 0 ? static_cast<size_t>(maxCapacity_) : 1;
  spaceCv_.wait(lk, [&] { return buffer_.size() < room || ending_; });
  if (ending_) return false;
  // A null task is Purge's retirement signal. Purge has already lowered running_, perhaps to 0,
  // and no worker must be started for the signal.
  if (t && running_.load() == 0) {
    // The workers counted when this task was submitted may have retired while
    // it waited for room; with none left, nobody would take it.
    waiting_.fetch_sub(1);
    if (auto serr = startLocked(t)) {
      submitted_.fetch_sub(1);
      // With this task uncounted, a stop underway may have nothing left to wait for.
      if (stopped_ && finished_ == submitted_.load()) doneCv_.notify_all();
      if (err) *err = serr;
    }
    return true;
  }
  buffer_.push_back(std::move(t));
  // The buffer is first in, first out: if this is push number 4, it has been taken once taken_
  // reaches 4.
  const uint64_t mine = ++pushed_;
  taskCv_.notify_one();
  if (maxCapacity_ == 0) {
    // No buffer: the task is handed over only once a worker has taken it.
    spaceCv_.wait(lk, [&] { return taken_ >= mine || ending_; });
  }
  return true;
}

void Pool::run(Task& task) {
  try {
    task();
    successful_.fetch_add(1);
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a thread this way on cancellation or pthread_exit, and aborts the process if a
    // catch-all swallows it.
    throw;
  } catch (...) {
    failed_.fetch_add(1);
    // Still inside the handler: the exception is live, so the trace of its
    // throw can be taken on this thread.
    try {
      // An exception from the handler stops here; leaving the thread's function, it would call
      // std::terminate.
      opts_.panicHandler(std::current_exception());
    } catch (...) {
    }
  }
  task = nullptr;  // the task's captures go before it counts as finished
}

void Pool::worker(Task first, std::list<std::thread>::iterator self) {
  run(first);
  std::unique_lock lk(mu_);
  // Changed under mu_, so StopAndWait cannot miss it between its check and its sleep.
  ++finished_;
  if (stopped_ && finished_ == submitted_.load()) doneCv_.notify_all();
  for (;;) {
    idle_.fetch_add(1);
    stateCv_.notify_all();
    taskCv_.wait(lk, [&] { return !buffer_.empty() || ending_; });
    // The buffer is checked before ending_: a signal still queued must use up one worker, which
    // Purge has already subtracted, while the others subtract themselves here.
    if (buffer_.empty()) {  // ending
      idle_.fetch_sub(1);
      running_.fetch_sub(1);
      stateCv_.notify_all();
      break;
    }
    Task t = std::move(buffer_.front());
    buffer_.pop_front();
    ++taken_;
    spaceCv_.notify_all();
    // The empty task retires this worker; the purger already counted it out.
    if (!t) break;
    idle_.fetch_sub(1);
    waiting_.fetch_sub(1);
    lk.unlock();
    run(t);
    lk.lock();
    ++finished_;
    if (stopped_ && finished_ == submitted_.load()) doneCv_.notify_all();
  }
  // Once ending_ is set, StopAndWait joins everything in threads_ itself.
  if (!ending_) exited_.push_back(self);
}

void Pool::reapLocked(std::vector<std::thread>& out) {
  for (auto it : exited_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  exited_.clear();
}

void Pool::Purge() {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(mu_);
    if (ending_) return;
    reapLocked(done);
    if (idle_.load() > 0 && running_.load() > opts_.minWorkers && !stopped_) {
      // Subtracted before the signal is queued, so a Submit that gets in while pushLocked waits
      // does not count on this worker.
      running_.fetch_sub(1);
      idle_.fetch_sub(1);
      stateCv_.notify_all();
      if (!pushLocked(lk, nullptr)) {  // the pool ended meanwhile: every worker ends anyway
        running_.fetch_add(1);
        idle_.fetch_add(1);
      }
    }
  }
  // Joined after mu_ is released, so a thread's exit holds up neither submitters nor workers.
  for (auto& t : done) t.join();
}

void Pool::purger() {
  std::unique_lock lk(mu_);
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + opts_.idleTimeout;
    purgeCv_.wait_until(lk, next, [&] { return ending_ || std::chrono::steady_clock::now() >= next; });
    if (ending_) return;
    // Purge locks mu_ itself, and std::mutex is not recursive.
    lk.unlock();
    Purge();
    lk.lock();
  }
}

bool Pool::WaitFor(const std::function<bool(const Pool&)>& cond, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return stateCv_.wait_for(lk, timeout, [&] { return cond(*this); });
}

void Pool::StopAndWait() {
  std::unique_lock lk(mu_);
  if (stopped_) {
    // A second caller that overlaps the first stays here until every thread is joined.
    stateCv_.wait(lk, [&] { return joined_; });
    return;
  }
  stopped_ = true;
  doneCv_.wait(lk, [&] { return finished_ == submitted_.load(); });
  ending_ = true;
  taskCv_.notify_all();
  spaceCv_.notify_all();
  stateCv_.notify_all();
  purgeCv_.notify_all();
  // The purger needs mu_ to see ending_, so joining it with the lock held would deadlock.
  lk.unlock();
  purger_.join();
  lk.lock();
  std::list<std::thread> all;
  all.splice(all.end(), threads_);
  // Workers that retired but were not reaped are still in the spliced list, so the loop below
  // joins them too.
  exited_.clear();
  lk.unlock();
  for (auto& t : all) t.join();
  lk.lock();
  buffer_.clear();
  joined_ = true;
  stateCv_.notify_all();
}

}  // namespace tavrin::workerpool
