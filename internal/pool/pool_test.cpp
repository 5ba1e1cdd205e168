/*
 * Runs real pools and checks their limits, how they grow under load and what a throwing task
 * leaves in the log. Tasks run on the pool's workers, so StopAndWait comes before final counts or
 * log lines are read. The panic test sends one kind of thrown value at a time through a fresh pool
 * and reads the record back from a string sink, while the last test calls panicValueText directly.
 */
#include "internal/pool/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "logg/logg.hpp"

namespace tavrin::pool {
namespace {

using namespace std::chrono_literals;

// sink must stay declared before lo: members initialise in declaration order, and lo's initialiser
// uses it.
struct Captured {
  std::shared_ptr<logg::StringSink> sink = std::make_shared<logg::StringSink>();
  std::shared_ptr<logg::Logger> lo = logg::NewLogg({}, sink);
};

// The limit is the processor count times nProcFactor, so 8 gives 8 x 5 = 40; a count of 0 gives 5,
// as one processor does.
TEST(Pool, SettingsFollowProcessorCount) {
  struct Case {
    int numCPU;
    int maxWorkers;
  } cases[] = {{1, 5}, {8, 40}, {0, 5}};
  for (const auto& c : cases) {
    auto p = detail::newPool(nullptr, c.numCPU);
    EXPECT_EQ(p->MaxWorkers(), c.maxWorkers) << c.numCPU;
    EXPECT_EQ(p->MaxCapacity(), 1);
    EXPECT_EQ(p->RunningWorkers(), 0) << "no worker before the first task";
    p->StopAndWait();
  }
  auto p = NewPool(nullptr);
  EXPECT_EQ(p->MaxWorkers(), workerpool::NumCPU() * nProcFactor);
  p->StopAndWait();
}

TEST(Pool, EightProcessorsUseTheBalancedStrategy) {
  auto p = detail::newPool(nullptr, 8);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};
  auto task = [&] {
    ++started;
    started.notify_all();
    opened.wait();
  };
  ASSERT_FALSE(p->Submit(task));  // starts the first worker
  ASSERT_FALSE(p->Submit(task));  // 1st question while busy: a second one
  // Both tasks must be running before the third submit, so that it meets two busy workers. The
  // count is reloaded because a wake-up may come at 1.
  for (int n = started.load(); n < 2; n = started.load()) started.wait(n);
  ASSERT_FALSE(p->Submit(task));  // 2nd question: buffered
  EXPECT_EQ(p->RunningWorkers(), 2);
  EXPECT_EQ(p->WaitingTasks(), 1u);
  // Has to precede StopAndWait: the tasks block on opened, so the drain would otherwise never end.
  open.set_value();
  p->StopAndWait();
  EXPECT_EQ(p->SuccessfulTasks(), 3u);
}

// Kept out of line so that the function has its own frame, whose name the panic test looks for in
// the stack trace.
[[gnu::noinline]] void lookUpAbsentValue() {
  std::optional<int> none;
  [[maybe_unused]] volatile int v = none.value();
}
[[gnu::noinline]] void raise(int kind) {
  switch (kind) {
    case 0: throw std::runtime_error("required value absent");
    case 1: throw 42;
    case 2: throw "boom";
    case 3: throw std::string("text value");
    case 4: throw errors::New("an error value");
    default: {
      struct Odd {};
      throw Odd{};
    }
  }
}

TEST(Pool, PanicLogsOneRecordWithValueAndThrowSiteAndTheWorkerGoesOn) {
  struct Case {
    std::function<void()> fault;
    std::string wantError;
    const char* wantFrame;
  } cases[] = {
      {lookUpAbsentValue, "bad optional access", "lookUpAbsentValue"},
      {[] { raise(0); }, "required value absent", "raise(int)"},
      {[] { raise(1); }, "42", "raise(int)"},
      {[] { raise(2); }, "boom", "raise(int)"},
      {[] { raise(3); }, "text value", "raise(int)"},
      {[] { raise(4); }, "an error value", "raise(int)"},
      {[] { raise(5); }, "panic value of type", "raise(int)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantError);
    Captured cap;
    auto p = detail::newPool(cap.lo, 1);
    std::atomic<int> after{0};
    ASSERT_FALSE(p->Submit(c.fault));
    // The pool must still accept and run work after the fault, and these tasks must add no log
    // line.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Submit([&] { ++after; }));
    p->StopAndWait();
    EXPECT_EQ(after.load(), 3);
    auto lines = cap.sink->Lines();
    ASSERT_EQ(lines.size(), 1u) << cap.sink->Text();
    const std::string& l = lines[0];
    EXPECT_NE(l.find("level=ERROR"), std::string::npos) << l;
    EXPECT_NE(l.find("msg=\"block processor worker exited from a panic\""), std::string::npos) << l;
    auto e = l.find(" error="), s = l.find(" stack_trace=");
    ASSERT_NE(e, std::string::npos) << l;
    ASSERT_NE(s, std::string::npos) << l;
    EXPECT_LT(e, s);
    // Searches only between the two keys, so a match inside the stack trace does not count.
    EXPECT_NE(l.substr(e, s - e).find(c.wantError), std::string::npos) << l;
    EXPECT_NE(l.find(c.wantFrame, s), std::string::npos) << l;
  }
}

TEST(Pool, PanicValueTextOfAPlainValue) {
  auto text = [](auto v) { return panicValueText(std::make_exception_ptr(v)); };
  EXPECT_EQ(text(7u), "7");
  EXPECT_EQ(text(-3L), "-3");
  EXPECT_EQ(text(true), "true");
  EXPECT_EQ(text(1.5), "1.5");
  EXPECT_EQ(panicValueText(nullptr), "<nil>");
}

}  // namespace
}  // namespace tavrin::pool
