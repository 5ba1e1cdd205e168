#include <gtest/gtest.h>

#include <atomic>

#include "platform/event/subscription.hpp"
#include "tests/support/event_testing.hpp"

namespace tavrin::event {
namespace {

using testing::ClosedWithin;
using testing::RecvWithin;

TEST(NewSubscription, DeliversTheProducerErrorOnceThenCloses) {
  auto boom = errors::New("boom");
  auto sub = NewSubscription([&](sync::SignalPtr) { return boom; });
  auto got = RecvWithin(sub->Err());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == boom);
  EXPECT_TRUE(ClosedWithin(sub->Err()));
  sub->Unsubscribe();  // after the function returned: nothing to do
}

TEST(NewSubscription, NoErrorOnlyCloses) {
  auto sub = NewSubscription([](sync::SignalPtr) { return errors::Error(); });
  EXPECT_TRUE(ClosedWithin(sub->Err()));
  EXPECT_EQ(sub->Err()->Len(), 0u);
}

TEST(NewSubscription, UnsubscribeStopsAndWaitsAndSwallowsTheError) {
  std::atomic<bool> returned{false};
  auto running = sync::MakeSignal();
  auto sub = NewSubscription([&](sync::SignalPtr quit) {
    running->Close();
    quit->Recv();  // until closed
    returned = true;
    return errors::New("stopped");  // after unsubscribe: never delivered
  });
  ASSERT_TRUE(ClosedWithin(running));
  sub->Unsubscribe();
  EXPECT_TRUE(returned.load()) << "Unsubscribe returned before the producer did";
  EXPECT_FALSE(sub->Err()->TryRecv().has_value());
  EXPECT_TRUE(sub->Err()->Closed());
  sub->Unsubscribe();  // second call: nothing
}

TEST(NewSubscription, ConcurrentUnsubscribesStopOnce) {
  std::atomic<int> stops{0};
  auto sub = NewSubscription([&](sync::SignalPtr quit) {
    quit->Recv();
    ++stops;
    return errors::Error();
  });
  std::thread a([&] { sub->Unsubscribe(); }), b([&] { sub->Unsubscribe(); });
  a.join();
  b.join();
  sub->Unsubscribe();
  EXPECT_EQ(stops.load(), 1);
}

TEST(NewSubscription, DroppingTheHandleStopsTheProducer) {
  std::atomic<bool> returned{false};
  {
    auto sub = NewSubscription([&](sync::SignalPtr quit) {
      quit->Recv();
      returned = true;
      return errors::Error();
    });
  }
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace tavrin::event
