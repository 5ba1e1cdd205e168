#include "internal/processor/processor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/pool/pool.hpp"
#include "tests/support/testnode.hpp"

namespace tavrin::processor {
namespace {

namespace fs = std::filesystem;
using scriptednode::Answer;
using testnode::Tx;

const std::map<std::string, std::string>& vectors() { return testnode::vectorJSON(TAVRIN_TESTDATA_DIR); }

// One record's message and attributes, from the text form.
struct Rec {
  std::string line;
  bool is(std::string_view msg) const {
    std::string m(msg);
    return line.find(" msg=" + (m.find(' ') == std::string::npos ? m : "\"" + m + "\"") + " ") != std::string::npos ||
           line.ends_with(" msg=" + (m.find(' ') == std::string::npos ? m : "\"" + m + "\""));
  }
  bool has(std::string_view kv) const { return line.find(" " + std::string(kv)) != std::string::npos; }
};

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("processor_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    lo = logg::NewLogg({.LogLevel = logg::LevelDebug}, sink);
    auto [c, err] = chain::New({.RPCEndpoint = node.url(), .TestNet = true, .Logg = lo});
    ASSERT_FALSE(err) << err.Text();
    ch = c;
    auto [d, derr] = db::Open((dir / "blocks_db").string(), {.Logg = lo});
    ASSERT_FALSE(derr) << derr.Text();
    store = d;
    proc = newProcessorWith({.Chain = c, .BlocksQueue = queue, .Logg = lo, .Stats = stats::New(lo), .DB = store},
                            pool::NewPool(lo), std::chrono::milliseconds(20));
  }
  void TearDown() override {
    proc.reset();
    store.reset();
    fs::remove_all(dir);
  }

  // One worker runs the tasks in the order the loop submits them.
  void useOneWorker() {
    proc = newProcessorWith({.Chain = ch, .BlocksQueue = queue, .Logg = lo, .Stats = stats::New(lo), .DB = store},
                            workerpool::Pool::New(1, 1), std::chrono::milliseconds(20));
  }
  std::vector<Rec> records() const {
    std::vector<Rec> out;
    for (auto& l : sink->Lines()) out.push_back({l});
    return out;
  }
  std::vector<Rec> records(std::string_view msg) const {
    std::vector<Rec> out;
    for (auto& r : records()) {
      if (r.is(msg)) out.push_back(r);
    }
    return out;
  }
  std::vector<uint64_t> recorded() {
    store->Close();
    return testnode::recordedBlocks((dir / "blocks_db").string());
  }
  errors::Error process(uint64_t number, std::vector<Tx> txs) {
    tc.AddBlock(number, txs);
    celo::Transactions list;
    for (auto& t : txs) {
      auto [tx, err] = celo::DecodeTransaction(t.json);
      EXPECT_FALSE(err);
      list.push_back(std::make_shared<const celo::Transaction>(std::move(tx)));
    }
    celo::Header h;
    h.Number = number;
    return proc->processBlock(context::Background(), celo::NewBlockWithHeader(h).WithBody(list, nullptr, nullptr));
  }
  // Waits for n records with this message; false after a few seconds.
  bool waitFor(std::string_view msg, size_t n = 1) {
    return sink->WaitFor([&] { return records(msg).size() >= n; }, std::chrono::seconds(10));
  }

  scriptednode::ScriptedNode node;
  testnode::Chain tc{node};
  std::shared_ptr<testnode::Sink> sink = std::make_shared<testnode::Sink>();
  logg::LoggerPtr lo;
  fs::path dir;
  std::shared_ptr<db::DB> store;
  std::shared_ptr<chain::Chain> ch;
  std::shared_ptr<syncer::BlockQueue> queue = std::make_shared<syncer::BlockQueue>();
  std::shared_ptr<Processor> proc;
};

TEST_F(ProcessorTest, BlockWithoutTransactionsIsRecordedWithoutARequest) {
  ASSERT_FALSE(process(7, {}));
  EXPECT_EQ(node.requestCount(), 0u);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].is("successfully fetched transactions") && r[0].has("txs=0"));
  EXPECT_TRUE(r[1].is("successfully fetched receipts") && r[1].has("receipts=0"));
  EXPECT_TRUE(r[2].is("successfully processed block") && r[2].has("block=7"));
  EXPECT_EQ(recorded(), std::vector<uint64_t>{7});
}

// Only the failed transaction is logged, with its own hash, the node's reason
// and its input data; the others are not replayed.
TEST_F(ProcessorTest, OnlyTheFailedTransactionOfABlockIsLogged) {
  auto a = testnode::makeTx(vectors().at("legacy-eip155-44787"));
  auto b = testnode::makeTx(vectors().at("cip42-44787"), true);
  auto c = testnode::makeTx(vectors().at("cip64-44787"));
  tc.SetCallAnswer(Answer::Error(3, "execution reverted: not enough funds"));
  ASSERT_FALSE(process(31, {a, b, c}));

  auto reverted = records("tx reverted");
  ASSERT_EQ(reverted.size(), 1u);
  ASSERT_FALSE(b.input.empty());
  EXPECT_NE(reverted[0].line.find("level=WARN"), std::string::npos);
  EXPECT_NE(reverted[0].line.find(" hash=" + b.hash + " revert_reason=\"not enough funds\" input_data=" + b.input),
            std::string::npos)
      << reverted[0].line;
  auto r = records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0].has("txs=3"));
  EXPECT_TRUE(r[1].has("receipts=3"));
  EXPECT_TRUE(r[2].is("tx reverted"));
  EXPECT_TRUE(r[3].is("successfully processed block"));
  // Two batches, then the replay's fetch and call.
  EXPECT_EQ(node.requestCount(), 4u);
  EXPECT_EQ(recorded(), std::vector<uint64_t>{31});
}

// Input data as plain lower-case hex; a replay that fails or does not revert
// leaves the reason empty.
TEST_F(ProcessorTest, InputDataAndEmptyReasons) {
  struct Case {
    std::string name;
    std::string input;  // with 0x; empty: the vector's own
    std::optional<Answer> call;
    std::string want;  // attributes after the hash
  };
  auto ownInput = testnode::makeTx(vectors().at("cip42-44787")).input;
  std::vector<Case> cases = {
      {"two bytes", "0x00ab", std::nullopt, "revert_reason=boom input_data=00ab"},
      {"no input", "0x", std::nullopt, "revert_reason=boom input_data=\"\""},
      {"revert without a reason", "", Answer::Error(3, "execution reverted"),
       "revert_reason=\"\" input_data=" + ownInput},
      {"replay does not revert", "", Answer::Result("\"0x\""), "revert_reason=\"\" input_data=" + ownInput},
      {"other node error", "", Answer::Error(-32000, "out of gas"), "revert_reason=\"\" input_data=" + ownInput},
  };
  uint64_t number = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<testnode::Sink>();
    SetUp();
    std::string json = vectors().at("cip42-44787");
    if (!c.input.empty()) json = testnode::withInput(json, c.input);
    if (c.call) tc.SetCallAnswer(*c.call);
    auto t = testnode::makeTx(json, true);
    ASSERT_FALSE(process(++number, {t}));
    auto reverted = records("tx reverted");
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_TRUE(reverted[0].line.ends_with(" hash=" + t.hash + " " + c.want)) << reverted[0].line;
    TearDown();
  }
}

TEST_F(ProcessorTest, FailedFetchesReturnTheErrorAndRecordNothing) {
  auto t = testnode::makeTx(vectors().at("eip1559-44787"), true);
  tc.FailReceipts(Answer::Error(-32000, "receipts gone"));
  auto err = process(9, {t});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("receipts gone"), std::string::npos) << err.Text();
  EXPECT_EQ(records("successfully fetched transactions").size(), 1u);
  EXPECT_TRUE(records("successfully fetched receipts").empty());
  EXPECT_TRUE(records("tx reverted").empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessorTest, WriteFailureAfterCloseIsReturned) {
  store->Close();
  auto err = process(5, {});
  EXPECT_TRUE(err);
  EXPECT_TRUE(records("successfully processed block").empty());
}

// The loop takes the newest block first, each as its own task; a failing
// block is logged and does not stop the others; Stop with blocks still queued
// leaves them there, and the store is closed at the end.
TEST_F(ProcessorTest, LoopTakesNewestFirstAndStopLeavesTheRestQueued) {
  useOneWorker();
  auto bad = testnode::makeTx(vectors().at("cip42-44787"));
  tc.AddBlock(10, {});
  tc.AddBlock(11, {});
  tc.AddBlock(12, {});
  for (uint64_t n : {10, 11, 12}) {
    celo::Header h;
    h.Number = n;
    queue->PushFront(celo::NewBlockWithHeader(h));
  }
  // Block 13 names a transaction the node does not know.
  {
    celo::Header h;
    h.Number = 13;
    auto [tx, err] = celo::DecodeTransaction(bad.json);
    ASSERT_FALSE(err);
    queue->PushBack(
        celo::NewBlockWithHeader(h).WithBody({std::make_shared<const celo::Transaction>(tx)}, nullptr, nullptr));
  }
  std::thread loop([&] { proc->Start(); });
  ASSERT_TRUE(waitFor("successfully processed block", 3));
  ASSERT_TRUE(waitFor("block processor error"));
  ASSERT_TRUE(waitFor("queue empty slept for 1 second"));

  auto processing = records("processing");
  ASSERT_EQ(processing.size(), 4u);
  EXPECT_TRUE(processing[0].has("block=12"));
  EXPECT_TRUE(processing[1].has("block=11"));
  EXPECT_TRUE(processing[2].has("block=10"));
  EXPECT_TRUE(processing[3].has("block=13"));
  auto failed = records("block processor error");
  EXPECT_TRUE(failed[0].has("block=13 error="));
  EXPECT_NE(failed[0].line.find("not found"), std::string::npos);

  // Queued after the stop request: never taken.
  proc->Stop();
  loop.join();
  celo::Header h;
  h.Number = 14;
  queue->PushFront(celo::NewBlockWithHeader(h));
  EXPECT_EQ(queue->Len(), 1u);

  auto r = records();
  size_t sig = r.size(), drain = r.size();
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].is("signaling processor shutdown")) sig = i;
    if (r[i].is("processor stopped, draining workerpool queue")) drain = i;
  }
  ASSERT_LT(sig, r.size());
  EXPECT_LT(sig, drain);
  ASSERT_LT(drain, r.size());
  EXPECT_TRUE(store->SetValue(99));  // closed by Start
  EXPECT_EQ(testnode::recordedBlocks((dir / "blocks_db").string()), (std::vector<uint64_t>{10, 11, 12}));
}

// A block pushed while the loop sleeps on the empty queue is taken at once,
// and a stop request ends the sleep: with an idle sleep of an hour, both would
// otherwise hang the test.
TEST_F(ProcessorTest, PushAndStopWakeTheIdleLoop) {
  proc = newProcessorWith({.Chain = ch, .BlocksQueue = queue, .Logg = lo, .Stats = stats::New(lo), .DB = store},
                          pool::NewPool(lo), std::chrono::hours(1));
  tc.AddBlock(30, {});
  tc.AddBlock(31, {});
  std::thread loop([&] { proc->Start(); });
  auto push = [&](uint64_t n) {
    celo::Header h;
    h.Number = n;
    queue->PushFront(celo::NewBlockWithHeader(h));
  };
  push(30);
  ASSERT_TRUE(waitFor("successfully processed block", 1));
  // The loop went back to its empty queue while block 30 was written.
  push(31);
  ASSERT_TRUE(waitFor("successfully processed block", 2));

  std::promise<void> stopped;
  std::thread stopper([&] {
    proc->Stop();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopper.join();
  loop.join();
  EXPECT_TRUE(records("queue empty slept for 1 second").empty());
  EXPECT_EQ(testnode::recordedBlocks((dir / "blocks_db").string()), (std::vector<uint64_t>{30, 31}));
}

// A wait on an empty queue that nothing ends runs its full time and says so;
// an interrupt made before the wait ends it at once, and only once.
TEST(BlockQueueWait, TimeoutPushAndInterrupt) {
  syncer::Deque<int> q;
  EXPECT_FALSE(q.WaitNonEmpty(std::chrono::milliseconds(1)));
  q.Interrupt();
  EXPECT_TRUE(q.WaitNonEmpty(std::chrono::hours(1)));
  EXPECT_FALSE(q.WaitNonEmpty(std::chrono::milliseconds(1)));
  std::thread pusher([&] { q.PushBack(7); });
  EXPECT_TRUE(q.WaitNonEmpty(std::chrono::hours(1)));
  pusher.join();
  EXPECT_EQ(q.PopFront(), 7);
}

// Blocks already submitted, one waiting in the pool's buffer among them, run
// to their end before Start returns; what is still queued stays there.
TEST_F(ProcessorTest, StopDrainsSubmittedTasksOnly) {
  // One worker and a buffer of one: the third block waits in the loop's submit.
  useOneWorker();
  auto t = testnode::makeTx(vectors().at("eip1559-44787"));
  for (uint64_t n = 20; n < 25; ++n) tc.AddBlock(n, {});
  tc.AddBlock(25, {t});
  scriptednode::Reply slow;
  slow.delay = std::chrono::milliseconds(300);
  node.Next(slow);  // the first fetch of block 25 holds the worker
  for (uint64_t n = 20; n <= 25; ++n) {
    celo::Header h;
    h.Number = n;
    auto b = celo::NewBlockWithHeader(h);
    if (n == 25) {
      auto [tx, err] = celo::DecodeTransaction(t.json);
      b = b.WithBody({std::make_shared<const celo::Transaction>(tx)}, nullptr, nullptr);
    }
    queue->PushFront(b);
  }
  std::thread loop([&] { proc->Start(); });
  ASSERT_TRUE(node.WaitForRequests(1, std::chrono::seconds(10)));
  proc->Stop();
  loop.join();
  // 25 was running, 24 in the buffer, 23 handed over by the submit that the
  // stop request waited for; 22 and below stay queued.
  auto done = testnode::recordedBlocks((dir / "blocks_db").string());
  EXPECT_EQ(done, (std::vector<uint64_t>{23, 24, 25}));
  EXPECT_EQ(queue->Len(), 3u);
}

}  // namespace
}  // namespace tavrin::processor
