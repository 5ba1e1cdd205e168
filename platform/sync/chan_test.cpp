/*
 * Tests the bounded channel and the select built on it, on one thread for the edge cases and with
 * several for blocking and contention. A select reports through two routes that are checked
 * together: the returned index says which case fired, and the variables given to that case hold
 * its value or its sent flag. The threaded tests use no sleeps; they are arranged so that the
 * result is the same whichever thread gets there first.
 */
#include "platform/sync/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedFifoAndNonBlockingEdges) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_FALSE(ch.TryRecv().has_value());
  // i is an lvalue, so TrySend(T&) moves from it. For an int that is a copy, and the loop counter
  // keeps its value.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  int extra = 4;
  EXPECT_FALSE(ch.TrySend(extra)) << "full channel accepted a value";
  EXPECT_EQ(extra, 4) << "a refused value must be left untouched";
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  // Only 3 is left in the channel, so 5 goes in behind it and comes out last.
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(*ch.Recv(), 3);
  EXPECT_EQ(*ch.Recv(), 5);
}

TEST(Chan, CloseDrainsThenEnds) {
  // A move-only type, so this compiles only if the send and receive paths used here never copy a
  // value.
  Chan<std::unique_ptr<int>> ch(4);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "second close must be a no-op";
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<int>(8)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(8)));
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7) << "values sent before close are still delivered";
  // Closed and drained, so Recv returns none at once where an open empty channel would block.
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, BlockedSendAndRecvAreReleased) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });  // blocks until a slot frees
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
  sender.join();


  // Close releases a receiver blocked on an empty channel ...
  std::thread receiver([&] { EXPECT_FALSE(ch.Recv().has_value()); });
  // The receiver may already be waiting or may not have started; either way Recv finds the channel
  // closed and empty and returns none.
  ch.Close();
  receiver.join();

  // ... and a sender blocked on a full one, which then reports failure.
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  // The slot stays taken until Close, so Send(2) fails whether it was blocked at that moment or
  // starts later.
  std::thread blocked([&] { EXPECT_FALSE(full.Send(2)); });
  full.Close();
  blocked.join();
  EXPECT_EQ(*full.Recv(), 1);
  EXPECT_FALSE(full.Recv().has_value());
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  // Small compared with the 20000 values, so that producers and consumers keep running into a full
  // or empty channel.
  Chan<int> ch(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  // Producers must finish before Close, or a Send still under way would return false and fail its
  // ASSERT.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The values are 0 to 19999, one of each, so the sum must be 20000 * 19999 / 2 = 199990000. A
  // lost value paired with a duplicate could keep the count right but would normally change the
  // sum.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Select, TakesTheReadyCase) {
  Chan<int> a(1), b(1);
  // A context that never ends, so its case cannot be the one that fires.
  context::Context bg;
  ASSERT_TRUE(b.TrySend(9));
  std::optional<int> va, vb;
  int got = Select(RecvCase(a, va), RecvCase(b, vb), DoneCase(bg));
  EXPECT_EQ(got, 1);
  EXPECT_EQ(vb, 9);
  EXPECT_FALSE(va.has_value());
}

TEST(Select, WakesOnSendCloseAndContextEnd) {
  struct Row {
    const char* name;
    int want;
  };
  // want is both the event to cause and the position of the matching case in the Select call.
  for (Row row : {Row{"send", 0}, Row{"close", 1}, Row{"cancel", 2}}) {
    SCOPED_TRACE(row.name);
    Chan<int> a(1);
    Signal quit(1);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    const context::Context& done = ctx;  // a binding cannot be captured under clang 14
    std::optional<int> va;
    std::optional<Empty> q;
    std::thread t([&] {
      int got = Select(RecvCase(a, va), RecvCase(quit, q), DoneCase(done));
      EXPECT_EQ(got, row.want);
    });
    // Causes one event only, so just one case can become ready, before or after the thread has
    // begun to wait.
    if (row.want == 0) a.Send(5);
    if (row.want == 1) quit.Close();
    if (row.want == 2) cancel();
    t.join();
    if (row.want == 0) {
      EXPECT_EQ(va, 5);
    }
    if (row.want == 1) {
      EXPECT_FALSE(q.has_value()) << "a closed channel fires with no value";
    }
  }
}

TEST(Select, SendCaseDeliversOrReportsClose) {
  Chan<int> out(1);
  Signal quit(1);
  ASSERT_TRUE(out.TrySend(1));  // full
  int v = 2;
  bool sent = false;
  std::optional<Empty> q;
  // Taking the 1 frees the only slot, which is what makes the send case ready.
  std::thread reader([&] { EXPECT_EQ(*out.Recv(), 1); });
  int got = Select(SendCase(out, v, sent), RecvCase(quit, q));
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(*out.Recv(), 2);

  out.Close();
  int w = 3;
  // sent is still true from the first select, so the check below shows that the closed channel
  // reset it.
  got = Select(SendCase(out, w, sent), RecvCase(quit, q));
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(sent);
}

TEST(Select, NoReadyCaseIsStarved) {
  Chan<int> a(1), b(1);
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    // Refills whichever channel the last round emptied; the other send is refused. Both cases are
    // therefore ready at every Select.
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> va, vb;
    // The starting case moves on by one with each call, so with two ready cases the picks
    // alternate between 0 and 1.
    seen.insert(Select(RecvCase(a, va), RecvCase(b, vb)));
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Select, ConcurrentSelectorsShareChannels) {
  // Two consumers select over the same two channels; every value arrives once,
  // and closing after the last send still lets them drain what is buffered.
  Chan<int> a(4), b(4);
  std::atomic<int> count{0};
  auto consume = [&] {
    bool aClosed = false, bClosed = false;
    // A closed and drained channel keeps firing with no value, so a consumer that has seen one end
    // can get it again many times. The rotating start lets the other channel still be reached.
    while (!aClosed || !bClosed) {
      std::optional<int> va, vb;
      int got = Select(RecvCase(a, va), RecvCase(b, vb));
      if (got == 0 && !va) aClosed = true;
      if (got == 1 && !vb) bClosed = true;
      if (va || vb) ++count;
    }
  };
  std::thread c1(consume), c2(consume);
  // Odd numbers go to a and even ones to b, 2000 each.
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE((i % 2 ? a : b).Send(i));
  a.Close();
  b.Close();
  c1.join();
  c2.join();
  EXPECT_EQ(count.load(), 4000);
}

}  // namespace
}  // namespace tavrin::sync
