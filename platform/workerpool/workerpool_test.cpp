/*
 * Drives the pool through growth, buffering, hand-off, throwing tasks, retirement, failed thread
 * starts and stop. Gates hold tasks inside their workers, so a test decides who is busy and can
 * read counters while they stand still; waitCounts covers the moments when they are still
 * settling. A very long idle timeout leaves retirement to explicit Purge calls, while a tiny one
 * sets the purger racing against submitters. Results that tasks write to plain locals are read
 * after StopAndWait, whose joins make those writes visible.
 */
#include "platform/workerpool/workerpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin::workerpool {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // bound for waits on events that come at once

// A task that blocks until opened, and tells when it started.
struct Gate {
  std::promise<void> open;
  // Members initialise in declaration order, so each promise has to stand above the future taken
  // from it.
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> started;
  std::future<void> startedF = started.get_future();
  // The task holds only a pointer to the gate, which must outlive it. It can run once: a second
  // set_value would throw std::future_error.
  Task task() {
    return [this] {
      started.set_value();
      opened.wait();
    };
  }
  bool waitStarted() { return startedF.wait_for(kWait) == std::future_status::ready; }
};

// A worker turns idle a little after its task ends, so reading the getters directly would race.
// WaitFor checks both counts together under the pool's lock.
bool waitCounts(Pool& p, int running, int idle) {
  return p.WaitFor([&](const Pool& q) { return q.RunningWorkers() == running && q.IdleWorkers() == idle; },
                   kWait);
}

TEST(Balanced, AnswersByProcessorCount) {
  struct Case {
    int numCPU;
    int running;  // workers running when asked (0: none)
    std::vector<bool> want;
  } cases[] = {
      {1, 3, {true, true, true, true}},                                   // R = 1
      {3, 3, {true, true, true}},                                         // 3/2 = 1
      {0, 3, {true, true}},                                               // at least 1
      {8, 2, {true, false, false, false, true, false, false, false, true}},  // R = 4
      {8, 0, {true, true, true, true}},                                   // none running: not counted
  };
  for (const auto& c : cases) {
    auto s = Balanced(c.numCPU);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(s->Resize(c.running, 0, 40), c.want[i]) << "numCPU " << c.numCPU << " question " << i + 1;
    }
  }
  // Questions with no worker running do not move the counter.
  auto s = Balanced(8);
  // R is 4 here. Had this question been counted, the next would be the 2nd and answer false.
  EXPECT_TRUE(s->Resize(0, 0, 40));
  EXPECT_TRUE(s->Resize(1, 0, 40));   // 1st counted
  EXPECT_FALSE(s->Resize(1, 0, 40));  // 2nd
}

TEST(Pool, OneProcessorGrowsOnEveryBusySubmitUpToFiveThenBuffersThenBlocks) {
  auto p = Pool::New(5, 1, {WithStrategy(Balanced(1))});
  // Five tasks to occupy the workers, one for the buffer and one that finds it full.
  Gate g[7];
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(p->Submit(g[i].task()));
    ASSERT_TRUE(g[i].waitStarted());
    EXPECT_EQ(p->RunningWorkers(), i + 1);
  }
  ASSERT_FALSE(p->Submit(g[5].task()));  // at the maximum: into the buffer
  EXPECT_EQ(p->RunningWorkers(), 5);
  EXPECT_EQ(p->WaitingTasks(), 1u);
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    EXPECT_FALSE(p->Submit(g[6].task()));  // buffer full: waits for a worker
    returned = true;
  });
  // Holds however far the thread has got: the buffer stays full until g[0] opens, so Submit cannot
  // have returned.
  EXPECT_FALSE(returned.load());
  g[0].open.set_value();  // its worker takes the buffered task, making room
  ASSERT_TRUE(g[5].waitStarted());
  blocked.join();
  EXPECT_TRUE(returned.load());
  // Starts at 1 because g[0] is already open, and a promise can be set only once.
  for (int i = 1; i < 7; ++i) g[i].open.set_value();
  p->StopAndWait();
  EXPECT_EQ(p->SuccessfulTasks(), 7u);
  EXPECT_EQ(p->RunningWorkers(), 0);
}

TEST(Pool, EightProcessorsGrowOnEveryFourthBusySubmit) {
  auto p = Pool::New(40, 1, {WithStrategy(Balanced(8))});
  Gate g[7];
  ASSERT_FALSE(p->Submit(g[0].task()));  // no worker yet: starts one, not counted
  ASSERT_TRUE(g[0].waitStarted());
  ASSERT_FALSE(p->Submit(g[1].task()));  // busy, 1st question: starts a worker
  ASSERT_TRUE(g[1].waitStarted());
  EXPECT_EQ(p->RunningWorkers(), 2);
  // Questions 2, 3 and 4 leave their task to the buffer; a freed worker takes it.
  for (int i = 2; i <= 4; ++i) {
    // Against R = 4, counts 2, 3 and 4 leave remainders 2, 3 and 0, so no worker starts.
    ASSERT_FALSE(p->Submit(g[i].task()));
    EXPECT_EQ(p->RunningWorkers(), 2) << "question " << i;
    // The two workers hold tasks i-2 and i-1, at first g[0] and g[1]. Ending the older one frees
    // its worker for task i.
    g[i - 2].open.set_value();
    ASSERT_TRUE(g[i].waitStarted());
    // An idle worker at the next submit would keep the strategy from being asked, and the
    // numbering of the questions would slip.
    ASSERT_TRUE(waitCounts(*p, 2, 0));
  }
  ASSERT_FALSE(p->Submit(g[5].task()));  // 5th question: starts a worker
  ASSERT_TRUE(g[5].waitStarted());
  EXPECT_EQ(p->RunningWorkers(), 3);
  for (int i = 3; i < 6; ++i) g[i].open.set_value();
  // An idle worker takes the next task; the pool does not grow for it.
  ASSERT_TRUE(waitCounts(*p, 3, 3));
  // With three idle workers the strategy is not consulted at all.
  ASSERT_FALSE(p->Submit(g[6].task()));
  ASSERT_TRUE(g[6].waitStarted());
  EXPECT_EQ(p->RunningWorkers(), 3);
  g[6].open.set_value();
  p->StopAndWait();
}

TEST(Pool, TasksLeaveTheBufferInOrder) {
  auto p = Pool::New(1, 100, {});
  Gate first;
  std::vector<int> order;
  ASSERT_FALSE(p->Submit(first.task()));
  // Fifty tasks fit in the buffer of 100, so no submit blocks while the gate is shut. The vector
  // needs no lock, as a single worker does all the pushes.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(p->Submit([&order, i] { order.push_back(i); }));
  first.open.set_value();
  p->StopAndWait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(Pool, LimitsBelowRangeAreClampedAndWork) {
  auto p = Pool::New(0, -3, {});
  EXPECT_EQ(p->MaxWorkers(), 1);
  EXPECT_EQ(p->MaxCapacity(), 0);
  Gate g;
  std::atomic<int> ran{0};
  ASSERT_FALSE(p->Submit(g.task()));
  ASSERT_TRUE(g.waitStarted());
  // No buffer: this submit returns only once the worker has taken the task.
  std::thread t([&] { EXPECT_FALSE(p->Submit([&] { ++ran; })); });
  // Until the gate opens, the only worker is busy and the submit in t cannot complete.
  g.open.set_value();
  t.join();
  p->StopAndWait();
  EXPECT_EQ(ran.load(), 1);
}

// Kept out of line so that each function has a frame of its own, whose name the trace can show.
[[gnu::noinline]] void raiseRuntimeError() { throw std::runtime_error("required value absent"); }
// An index equal to the size is one past the end, so at() throws from inside the standard library
// and this function appears as its caller.
[[gnu::noinline]] int readPastEnd(const std::vector<int>& v) { return v.at(v.size()); }
[[gnu::noinline]] void raiseInt() { throw 42; }

TEST(Pool, PanicCallsHandlerOnTheWorkerWithTheThrowSiteAndGoesOn) {
  struct Case {
    const char* name;
    Task task;
    std::string wantText;
    const char* wantFrame;
  } cases[] = {
      {"exception", [] { raiseRuntimeError(); }, "required value absent", "raiseRuntimeError"},
      {"runtime library throw", [] { readPastEnd(std::vector<int>{1}); }, "vector::_M_range_check",
       "readPastEnd"},
      {"not an exception", [] { raiseInt(); }, "", "raiseInt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::thread::id thread;
      std::string text, trace;
    };
    std::vector<Seen> seen;
    std::mutex mu;
    auto p = Pool::New(1, 1, {WithPanicHandler([&](std::exception_ptr ep) {
                                std::string text;
                                try {
                                  std::rethrow_exception(ep);
                                } catch (const std::exception& e) {
                                  text = e.what();
                                } catch (...) {
                                }
                                std::lock_guard lk(mu);
                                // The catch blocks above have ended, so the exception being
                                // handled is the task's own again and its recorded throw can be
                                // found.
                                seen.push_back({std::this_thread::get_id(), text, PanicStackTrace()});
                              })});
    std::thread::id taskThread;
    std::atomic<int> after{0};
    ASSERT_FALSE(p->Submit([&, t = c.task] {
      taskThread = std::this_thread::get_id();
      t();
    }));
    // With a maximum of one worker, these run on the thread that saw the throw, provided it goes
    // on.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Submit([&] { ++after; }));
    p->StopAndWait();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, taskThread);
    EXPECT_NE(seen[0].text.find(c.wantText), std::string::npos) << seen[0].text;
    EXPECT_NE(seen[0].trace.find(c.wantFrame), std::string::npos) << seen[0].trace;
    // This text heads the fallback trace, which shows the handler's stack when no record matches
    // the exception.
    EXPECT_EQ(seen[0].trace.find("throw site not recorded"), std::string::npos) << seen[0].trace;
    EXPECT_EQ(after.load(), 3);
    EXPECT_EQ(p->FailedTasks(), 1u);
    EXPECT_EQ(p->SuccessfulTasks(), 3u);
  }
}

TEST(Pool, PanicTraceNamesTheThrowAfterNestedCatches) {
  // A task that handles one fault and then fails with another.
  std::string trace;
  auto p = Pool::New(1, 1, {WithPanicHandler([&](std::exception_ptr) { trace = PanicStackTrace(); })});
  ASSERT_FALSE(p->Submit([] {
    try {
      // The memory of this caught int may be reused for the next exception, giving two records
      // with the same address. The lookup goes from the newest record back, so the later throw is
      // the one found.
      raiseInt();
    } catch (int) {
    }
    raiseRuntimeError();
  }));
  p->StopAndWait();
  EXPECT_NE(trace.find("raiseRuntimeError"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("raiseInt"), std::string::npos) << trace;
}

TEST(Pool, StopAndWaitRunsBufferedTaskThenRefusesSubmits) {
  auto p = Pool::New(1, 1, {});
  Gate busy;
  std::atomic<bool> bufferedRan{false};
  ASSERT_FALSE(p->Submit(busy.task()));
  ASSERT_TRUE(busy.waitStarted());
  ASSERT_FALSE(p->Submit([&] { bufferedRan = true; }));
  EXPECT_EQ(p->WaitingTasks(), 1u);
  auto stopped = std::async(std::launch::async, [&] { p->StopAndWait(); });
  // A wait of zero only takes a look. The stop cannot be complete while the gate is shut, whether
  // or not its thread has begun.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  busy.open.set_value();
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(bufferedRan.load());
  EXPECT_EQ(p->CompletedTasks(), 2u);
  EXPECT_EQ(p->RunningWorkers(), 0);
  // The refusal comes before anything is counted or queued, so the completed total stays at 2.
  EXPECT_TRUE(errors::Is(p->Submit([] {}), ErrPoolStopped));
  p->StopAndWait();  // again: returns at once
}

TEST(Pool, IdleWorkersRetireOnePerCheckAndANewOneStartsAfter) {
  // The long timeout keeps the purger out, so only the Purge calls below retire workers.
  auto p = Pool::New(10, 1, {WithStrategy(Balanced(1)), WithIdleTimeout(24h)});
  {
    Gate g[10];
    for (auto& gate : g) {
      ASSERT_FALSE(p->Submit(gate.task()));
      ASSERT_TRUE(gate.waitStarted());
    }
    for (auto& gate : g) gate.open.set_value();
    ASSERT_TRUE(waitCounts(*p, 10, 10));  // the tasks are done with their gates
  }
  for (int left = 9; left >= 0; --left) {
    // Purge lowers both counters before it queues the signal, so they can be read without waiting
    // for the worker to leave. If the previous signal still fills the one-slot buffer, the call
    // waits for it to be taken.
    p->Purge();
    EXPECT_EQ(p->RunningWorkers(), left);
    EXPECT_EQ(p->IdleWorkers(), left);
  }
  p->Purge();  // nothing left to retire
  EXPECT_EQ(p->RunningWorkers(), 0);
  std::atomic<bool> ran{false};
  ASSERT_FALSE(p->Submit([&] { ran = true; }));
  // Submit raises the count before it returns, so this cannot race with the new thread.
  EXPECT_EQ(p->RunningWorkers(), 1);
  p->StopAndWait();
  EXPECT_TRUE(ran.load());
}

TEST(Pool, PurgerRetiresOnItsOwnAfterIdleTimeout) {
  auto p = Pool::New(3, 1, {WithStrategy(Balanced(1)), WithIdleTimeout(1ms)});
  Gate g[3];
  for (auto& gate : g) {
    ASSERT_FALSE(p->Submit(gate.task()));
    ASSERT_TRUE(gate.waitStarted());
  }
  for (auto& gate : g) gate.open.set_value();
  // A check retires at most one worker, so going from three to none takes at least three ticks.
  ASSERT_TRUE(p->WaitFor([](const Pool& q) { return q.RunningWorkers() == 0; }, kWait));
  std::atomic<bool> ran{false};
  ASSERT_FALSE(p->Submit([&] { ran = true; }));
  p->StopAndWait();
  EXPECT_TRUE(ran.load());
}

TEST(Pool, ManyTasksWithRetirementUnderwayAllRunOnce) {
  auto p = Pool::New(40, 1, {WithStrategy(Balanced(8)), WithIdleTimeout(100us),
                            WithPanicHandler([](std::exception_ptr) {})});
  constexpr int kTasks = 20000;
  // One counter per task shows a lost task as 0 and a repeated one as 2. Atomics cannot be moved,
  // so the vector gets its full size at once.
  std::vector<std::atomic<int>> hits(kTasks);
  std::thread other([&] {  // a second submitter is allowed too
    for (int i = kTasks / 2; i < kTasks; ++i) ASSERT_FALSE(p->Submit([&hits, i] { ++hits[size_t(i)]; }));
  });
  for (int i = 0; i < kTasks / 2; ++i) {
    ASSERT_FALSE(p->Submit([&hits, i] {
      ++hits[size_t(i)];
      // Here i is 0, 1000 and so on up to 9000, so ten tasks throw, each after its hit is counted.
      // That matches 20000 / 2 / 1000 failures below.
      if (i % 1000 == 0) throw std::runtime_error("x");
    }));
  }
  other.join();
  p->StopAndWait();
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(hits[size_t(i)].load(), 1) << i;
  EXPECT_EQ(p->SubmittedTasks(), uint64_t(kTasks));
  EXPECT_EQ(p->FailedTasks(), uint64_t(kTasks / 2 / 1000));
  EXPECT_EQ(p->CompletedTasks(), uint64_t(kTasks));
  EXPECT_EQ(p->RunningWorkers(), 0);
  EXPECT_EQ(p->IdleWorkers(), 0);
}

// Submitters that wait for room while the purger retires the last worker:
// a task pushed after that worker's retirement must still be run.
TEST(Pool, TaskWaitingForRoomRunsAfterTheLastWorkerRetires) {
  // The purger wakes so often that the only worker can retire while submitters still wait for room
  // in the one-slot buffer.
  auto p = Pool::New(1, 1, {WithIdleTimeout(1us)});
  constexpr int kPerThread = 5000, kThreads = 4;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_FALSE(p->Submit([&] { ++ran; }));
    });
  for (auto& t : submitters) t.join();
  // Waited for before the stop, so a task left in the buffer shows up as a timeout with these
  // counts and not as a StopAndWait that hangs.
  ASSERT_TRUE(p->WaitFor([](const Pool& q) { return q.CompletedTasks() == kPerThread * kThreads; }, kWait))
      << "completed " << p->CompletedTasks() << " of " << kPerThread * kThreads << ", running "
      << p->RunningWorkers();
  p->StopAndWait();
  EXPECT_EQ(ran.load(), kPerThread * kThreads);
}

// A worker thread that cannot be created: the task runs on a worker that
// exists, or, with none, Submit fails; the pool's counts stay right either way.
TEST(Pool, WorkerThatCannotStartLeavesThePoolConsistent) {
  std::atomic<bool> refuse{true};
  auto starter = [&](std::function<void()> f) {
    // The type std::thread throws when the system refuses a thread. startLocked catches it as a
    // std::exception and puts its text in the error.
    if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    return std::thread(std::move(f));
  };
  auto p = Pool::New(4, 1, {WithStrategy(Balanced(1)), WithThreadStarter(starter)});
  std::atomic<int> ran{0};
  auto err = p->Submit([&] { ++ran; });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Resource temporarily unavailable"), std::string::npos) << err.Text();
  EXPECT_EQ(p->RunningWorkers(), 0);
  // The count is taken back on failure; otherwise StopAndWait would wait for a task that never
  // runs.
  EXPECT_EQ(p->SubmittedTasks(), 0u);

  // One worker exists and is busy; the next start fails, so the task waits for it.
  refuse = false;
  std::mutex gate;
  // Held by the test, so the first worker stays blocked inside its task until hold is released.
  std::unique_lock hold(gate);
  ASSERT_FALSE(p->Submit([&] {
    std::lock_guard g(gate);
    ++ran;
  }));
  refuse = true;
  // Balanced(1) asks for a second worker and the start is refused, but one worker exists, so the
  // task goes into the buffer and Submit reports no error.
  EXPECT_FALSE(p->Submit([&] { ++ran; }));
  EXPECT_EQ(p->RunningWorkers(), 1);
  hold.unlock();
  p->StopAndWait();  // joins only threads that started
  // The two accepted tasks ran; the one refused at the start did not.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(p->CompletedTasks(), 2u);
}

}  // namespace
}  // namespace tavrin::workerpool
