// The tavrin executable as a process against the scripted node: heads in,
// reverted transactions logged, blocks recorded, signals, start-up failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testnode.hpp"
#include "tests/service/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::scriptednode::Answer;
using tavrin::servicetest::Proc;
using tavrin::servicetest::Stdio;
using tavrin::testnode::indexOf;
using tavrin::testnode::withMsg;

const std::string kSecret = "KEY123";

const std::map<std::string, std::string>& vectors() { return tavrin::testnode::vectorJSON(TAVRIN_TESTDATA_DIR); }

// A loopback TCP proxy to port that holds the first connection until
// Release, so a test can act while the command is dialling.
class HeldProxy {
 public:
  explicit HeldProxy(uint16_t target) : target_(target) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { run(); });
  }
  ~HeldProxy() {
    Release();
    ::shutdown(lfd_, SHUT_RDWR);
    {
      std::lock_guard l(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    accepter_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  bool WaitAccepted(std::chrono::milliseconds d) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, d, [&] { return accepted_; });
  }
  void Release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void run() {
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::unique_lock l(m_);
    fds_.push_back(c);
    accepted_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(u);
    sockaddr_in a = loopback(target_);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    auto pump = [](int from, int to) {
      char buf[16384];
      for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
        if (::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    pumps_.emplace_back(pump, c, u);
    pumps_.emplace_back(pump, u, c);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int lfd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  bool accepted_ = false, released_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread accepter_;
};

// True once the process has no SIGTERM pending, i.e. its handler has run.
bool sigtermTaken(pid_t pid, std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(f, line)) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending |= (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
      }
    }
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "service_e2e.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  // The node's endpoints carry a secret path, which no record may show.
  std::string rpcURL() const { return node.url() + "/" + kSecret; }
  std::string wsURL() const { return ws.url() + "/" + kSecret; }
  void config(const std::string& chainTable) { std::ofstream(dir / "config.toml") << "[chain]\n" << chainTable; }
  void goodConfig() {
    config("rpc_endpoint = \"" + rpcURL() + "\"\nws_endpoint = \"" + wsURL() + "\"\ntestnet = true\nstart_block = 1\n");
  }
  std::unique_ptr<Proc> start(const char* exe = TAVRIN_EXE, std::vector<std::string> env = {"DEBUG=1"}) {
    return std::make_unique<Proc>(exe, dir, std::move(env));
  }
  fs::path dbPath() const { return dir / "tavrin_blocks_db"; }

  tavrin::scriptednode::ScriptedNode node;
  tavrin::scriptednode::WSNode ws{node};
  tavrin::testnode::Chain chain{node};
  fs::path dir;
};

// Heads announced, blocks fetched, the reverted transaction logged with its
// reason and input data, block keys recorded; a signal ends it with status 0.
TEST_F(Service, FollowsHeadsAndShutsDownOnASignal) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT twice", {SIGINT, SIGINT}},
  };
  auto a = tavrin::testnode::makeTx(vectors().at("legacy-eip155-44787"));
  auto b = tavrin::testnode::makeTx(vectors().at("cip42-44787"), true);
  auto c = tavrin::testnode::makeTx(vectors().at("eip1559-44787"));
  chain.AddBlock(100, {a, b, c});
  chain.AddBlock(101, {});
  chain.SetCallAnswer(Answer::Error(3, "execution reverted: not enough funds"));
  goodConfig();
  for (const auto& [name, signals] : cases) {
    SCOPED_TRACE(name);
    fs::remove(dbPath());
    auto p = start();
    ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
    ws.SendHeads(100, 2);
    ASSERT_TRUE(p->WaitFor("successfully processed block", 1, "block=100")) << p->Text();
    ASSERT_TRUE(p->WaitFor("successfully processed block", 1, "block=101")) << p->Text();
    auto reverted = withMsg(p->Lines(), "tx reverted");
    ASSERT_EQ(reverted.size(), 1u) << p->Text();
    EXPECT_TRUE(reverted[0].ends_with(" hash=" + b.hash + " revert_reason=\"not enough funds\" input_data=" + b.input))
        << reverted[0];

    for (int sig : signals) p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    auto lines = p->Lines();
    size_t got = indexOf(lines, "shutdown signal received");
    ASSERT_LT(got, lines.size()) << p->Text();
    for (auto m : {"signaling processor shutdown", "processor stopped, draining workerpool queue",
                   "realtime syncer stopping", "realtime syncer shutting down"}) {
      EXPECT_LT(got, indexOf(lines, m, got)) << m;
      EXPECT_LT(indexOf(lines, m, got), lines.size()) << m;
    }
    EXPECT_EQ(withMsg(lines, "shutdown signal received").size(), 1u);
    EXPECT_EQ(p->Text().find(kSecret), std::string::npos);

    EXPECT_EQ(tavrin::testnode::recordedBlocks(dbPath().string()), (std::vector<uint64_t>{100, 101}));
    struct stat sb {};
    ASSERT_EQ(::stat(dbPath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

// A progress file cut short after many records: start-up refuses it with one
// clear record and status 1, where it used to die of SIGBUS, and leaves it as
// it was.
TEST_F(Service, TruncatedProgressFileIsRefusedAndKept) {
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 1);
    ASSERT_EQ(mdb_env_open(env, dbPath().c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "blocks", MDB_CREATE, &dbi), 0);
    for (uint64_t n = 1; n <= 2000; n++) {
      unsigned char key[8];
      for (int i = 0; i < 8; i++) key[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
      MDB_val k{8, key}, v{0, nullptr};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  fs::resize_file(dbPath(), 8192);
  std::string before;
  {
    std::ifstream in(dbPath(), std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  goodConfig();
  auto p = start();
  EXPECT_EQ(p->Wait(), 1) << p->Text();
  auto lines = p->Lines();
  ASSERT_EQ(lines.size(), 2u) << p->Text();
  EXPECT_NE(lines[1].find("level=ERROR "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("msg=\"could not initialize blocks db\" error="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("truncated store"), std::string::npos) << lines[1];
  std::ifstream in(dbPath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

// A block in a worker's hands when the signal comes: the worker finishes it,
// its reverted transaction is logged and the block recorded before the exit.
TEST_F(Service, BlockInHandAtShutdownIsFinishedAndRecorded) {
  auto b = tavrin::testnode::makeTx(vectors().at("cip42-44787"), true);
  chain.AddBlock(100, {b});
  chain.SetCallAnswer(Answer::Error(3, "execution reverted: late"));
  chain.HoldCalls();
  goodConfig();
  auto p = start();
  ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
  ws.SendHeads(100, 1);
  ASSERT_TRUE(chain.WaitCallHeld(20s)) << p->Text();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitFor("processor stopped, draining workerpool queue")) << p->Text();
  chain.ReleaseCalls();
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  auto lines = p->Lines();
  size_t got = indexOf(lines, "shutdown signal received");
  ASSERT_LT(got, lines.size()) << p->Text();
  size_t reverted = indexOf(lines, "tx reverted", got);
  ASSERT_LT(reverted, lines.size()) << p->Text();
  EXPECT_NE(lines[reverted].find("revert_reason=late"), std::string::npos) << lines[reverted];
  EXPECT_LT(reverted, indexOf(lines, "successfully processed block", reverted)) << p->Text();
  EXPECT_EQ(tavrin::testnode::recordedBlocks(dbPath().string()), (std::vector<uint64_t>{100}));
}

// A node that cannot be reached over HTTP: each head's fetch fails with a
// record that names the block and not the endpoint; the service goes on.
TEST_F(Service, UnreachableRpcEndpointIsLoggedWithoutItsSecret) {
  config("rpc_endpoint = \"http://127.0.0.1:1/" + kSecret + "\"\nws_endpoint = \"" + wsURL() + "\"\nstart_block = 1\n");
  auto p = start(TAVRIN_EXE, {});
  ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
  ws.SendHeads(5, 2);
  ASSERT_TRUE(p->WaitFor("realtime block queuer error", 2)) << p->Text();
  auto errs = withMsg(p->Lines(), "realtime block queuer error");
  EXPECT_NE(errs[0].find("error=\"block 5 error: "), std::string::npos) << errs[0];
  EXPECT_NE(errs[1].find("error=\"block 6 error: "), std::string::npos) << errs[1];
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  EXPECT_EQ(p->Text().find(kSecret), std::string::npos) << p->Text();
  EXPECT_TRUE(tavrin::testnode::recordedBlocks(dbPath().string()).empty());
}

// A node that answers a fetch with a huge error body: the record shows the
// start of the body and its length, and the body is never held in memory.
TEST_F(Service, HugeErrorBodyGivesABoundedRecord) {
  constexpr uint64_t kBody = uint64_t(100) << 20;
  tavrin::scriptednode::Reply r;
  r.status = 500;
  r.huge = kBody;
  r.fill = "e";
  node.Next(r);
  goodConfig();
  auto p = start(TAVRIN_EXE, {});
  ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
  ws.SendHeads(5, 1);
  ASSERT_TRUE(p->WaitFor("realtime block queuer error")) << p->Text().substr(0, 2000);
  uint64_t peakKiB = 0;
  {
    std::ifstream f("/proc/" + std::to_string(p->Pid()) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stoull(line.substr(6));
  }
  auto errs = withMsg(p->Lines(), "realtime block queuer error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_LT(errs[0].size(), 4096u + 512u);
  EXPECT_NE(errs[0].find("error=\"block 5 error: 500 Internal Server Error: " + std::string(4096, 'e') +
                         "\xE2\x80\xA6(104857600 bytes)\""),
            std::string::npos)
      << errs[0].substr(0, 300);
  EXPECT_GT(peakKiB, 0u);
  // Sanitizer builds carry shadow memory and quarantined frees; the body
  // must still not be held, let alone copied.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(peakKiB, kBody / 1024) << "peak resident KiB";
#else
  EXPECT_LT(peakKiB, kBody / 1024 / 2) << "peak resident KiB";
#endif
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Text().substr(0, 2000);
}

// A signal while the WebSocket endpoint is being dialled: start-up goes on
// to the end, then the shutdown follows at once.
TEST_F(Service, SignalDuringStartUpShutsDownAfterIt) {
  HeldProxy proxy(node.port());
  config("rpc_endpoint = \"" + rpcURL() + "\"\nws_endpoint = \"ws://127.0.0.1:" + std::to_string(proxy.port()) +
         "/" + kSecret + "\"\nstart_block = 1\n");
  auto p = start();
  ASSERT_TRUE(proxy.WaitAccepted(20s));
  p->Signal(SIGTERM);
  ASSERT_TRUE(sigtermTaken(p->Pid(), 10s));
  proxy.Release();
  EXPECT_EQ(p->Wait(), 0) << p->Text();
  auto lines = p->Lines();
  size_t got = indexOf(lines, "shutdown signal received");
  ASSERT_LT(got, lines.size()) << p->Text();
  EXPECT_LT(got, indexOf(lines, "processor stopped, draining workerpool queue", got)) << p->Text();
  EXPECT_TRUE(withMsg(lines, "could not initialize chain syncer").empty()) << p->Text();
}

// A node that never answers the unsubscribe: the grace period runs out.
TEST_F(Service, GracePeriodRunsOut) {
  ws.NeverAnswerUnsubscribe(true);
  goodConfig();
  auto p = start(TAVRIN_SHORT_GRACE_EXE, {});
  ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 1) << p->Text();
  auto lines = p->Lines();
  size_t got = indexOf(lines, "shutdown signal received");
  size_t exceeded = indexOf(lines, "graceful shutdown period exceeded, forcefully shutting down");
  ASSERT_LT(exceeded, lines.size()) << p->Text();
  EXPECT_LT(got, exceeded);
  EXPECT_NE(lines[exceeded].find("level=ERROR"), std::string::npos);
}

// A node that ends every subscription as soon as it has answered it: the
// service backs off between attempts instead of spinning on the node, and
// each later attempt names what ended the last subscription.
TEST_F(Service, SubscriptionsEndingAtOnceBackOff) {
  struct Case {
    std::string name;
    std::function<void(bool)> arm;
    std::string cause;  // in the error of "resubscribing after failed subscription"
  };
  const std::vector<Case> cases = {
      {"connection closed", [&](bool on) { ws.CloseAfterSubscribe(on); }, "websocket: read"},
      {"undecodable head", [&](bool on) { ws.NotifyAfterSubscribe(on ? "42" : ""); },
       "invalid newHeads notification"},
  };
  goodConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm(true);
    auto p = start(TAVRIN_EXE, {});
    ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
    const size_t first = ws.subscriptionsEver();
    // The first wait is 3 s: a spinning service subscribes thousands of times in it.
    EXPECT_FALSE(ws.WaitForSubscriptions(first + 3, 2500ms)) << ws.subscriptionsEver() << " subscriptions";
    ASSERT_TRUE(p->WaitFor("resubscribing after failed subscription", 1, c.cause)) << p->Text();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    EXPECT_LE(withMsg(p->Lines(), "resubscribing after failed subscription").size(), 3u) << p->Text();
    EXPECT_EQ(p->Text().find(kSecret), std::string::npos);
    c.arm(false);
  }
}

// Started without its standard descriptors, no file it opens may take their
// numbers: the records would land in the progress file, or read as a signal
// on the signal pipe.
TEST_F(Service, RunsWithStandardDescriptorsClosed) {
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"0, 1 and 2 closed", {0, 1, 2}},
      {"1 and 2 closed", {1, 2}},
  };
  chain.AddBlock(100, {});
  goodConfig();
  size_t subscriptions = 0;
  for (const auto& [name, closed] : cases) {
    SCOPED_TRACE(name);
    fs::remove(dbPath());
    Proc p(TAVRIN_EXE, dir, {"DEBUG=1"}, Stdio{.closed = closed, .err = -1, .maxFds = 0});
    ASSERT_TRUE(ws.WaitForSubscriptions(++subscriptions, 20s));
    ws.SendHeads(100, 1);
    // Nothing to read its progress from but the store itself.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tavrin::testnode::recordedBlocks(dbPath().string()) != std::vector<uint64_t>{100} &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(p.Ended()) << "ended without a signal";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(tavrin::testnode::recordedBlocks(dbPath().string()), (std::vector<uint64_t>{100}));
  }
}

// Standard error a pipe that nobody reads: every record blocks, yet the
// grace period still ends the process with status 1.
TEST_F(Service, StalledStandardErrorCannotHoldUpTheForcedExit) {
  chain.AddBlock(100, {});
  goodConfig();
  int errP[2];
  ASSERT_EQ(::pipe2(errP, O_CLOEXEC), 0);
  Proc p(TAVRIN_SHORT_GRACE_EXE, dir, {"DEBUG=1"}, Stdio{.closed = {}, .err = errP[1], .maxFds = 0});
  ::close(errP[1]);
  ASSERT_TRUE(ws.WaitForSubscriptions(1, 20s));
  // Filled through a description of its own that does not block, so the
  // child's stays blocking.
  int filler = ::open(("/proc/self/fd/" + std::to_string(errP[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  char b = 'x';
  while (::write(filler, &b, 1) == 1) {
  }
  EXPECT_EQ(errno, EAGAIN);
  ws.SendHeads(100, 1);  // the syncer now blocks in a record, holding the logger's lock
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 1);
  ::close(filler);
  ::close(errP[0]);
}

// SIGTERM every half millisecond from the first on: later signals have no
// effect, during the release of the capture as well.
TEST_F(Service, SignalStormEndsWithStatusZero) {
  goodConfig();
  for (int run = 0; run < 10; run++) {
    SCOPED_TRACE(run);
    auto p = start(TAVRIN_EXE, {});
    ASSERT_TRUE(p->WaitFor("realtime syncer connected to ws endpoint")) << p->Text();
    // Until it has ended; it is not reaped before Wait, so the pid stays its.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!p->Ended() && std::chrono::steady_clock::now() < deadline) {
      p->Signal(SIGTERM);
      std::this_thread::sleep_for(500us);
    }
    EXPECT_EQ(p->Wait(), 0) << p->Text();
    EXPECT_EQ(withMsg(p->Lines(), "shutdown signal received").size(), 1u) << p->Text();
  }
}

// Every start-up failure is one error record and status 1; the progress file
// is made only once the chain client exists.
TEST_F(Service, StartUpFailures) {
  struct Case {
    std::string name;
    std::string table;   // the [chain] keys; $RPC and $WS are the node's endpoints
    std::string record;  // the error record's message and attributes
    bool dbFile;
    bool dbIsDir = false;
  };
  const std::vector<Case> cases = {
      {"rpc endpoint missing", "ws_endpoint = \"$WS\"\nstart_block = 1\n", "msg=\"invalid value: chain.rpc_endpoint=\"",
       false},
      {"rpc endpoint not a URL", "rpc_endpoint = \"no url here\"\nws_endpoint = \"$WS\"\nstart_block = 1\n",
       "msg=\"could not initialize chain client\" error=", false},
      {"rpc endpoint port out of range",
       "rpc_endpoint = \"http://127.0.0.1:70000/" + kSecret + "\"\nws_endpoint = \"$WS\"\nstart_block = 1\n",
       "msg=\"could not initialize chain client\" error=\"invalid JSON-RPC endpoint URL: the port must be a number "
       "from 1 to 65535\"",
       false},
      {"ws endpoint missing", "rpc_endpoint = \"$RPC\"\nstart_block = 1\n", "msg=\"invalid value: chain.ws_endpoint=\"",
       true},
      {"start block missing", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"$WS\"\n",
       "msg=\"invalid value: chain.start_block=0\"", true},
      {"start block zero", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"$WS\"\nstart_block = 0\n",
       "msg=\"invalid value: chain.start_block=0\"", true},
      {"ws endpoint refused",
       "rpc_endpoint = \"$RPC\"\nws_endpoint = \"ws://127.0.0.1:1/" + kSecret + "\"\nstart_block = 1\n",
       "msg=\"could not initialize chain syncer\" error=", true},
      {"ws endpoint port out of range",
       "rpc_endpoint = \"$RPC\"\nws_endpoint = \"ws://127.0.0.1:99999/" + kSecret + "\"\nstart_block = 1\n",
       "msg=\"could not initialize chain syncer\" error=\"websocket: endpoint URL has an invalid port\"", true},
      {"ws endpoint of no transport",
       "rpc_endpoint = \"$RPC\"\nws_endpoint = \"ftp://127.0.0.1/" + kSecret + "\"\nstart_block = 1\n",
       "msg=\"could not initialize chain syncer\" error=\"no known transport for URL scheme \\\"ftp\\\"\"", true},
      {"progress file unusable", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"$WS\"\nstart_block = 1\n",
       "msg=\"could not initialize blocks db\" error=", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dbPath());
    if (c.dbIsDir) fs::create_directory(dbPath());
    std::string t = c.table;
    for (auto [k, v] : {std::pair{std::string("$RPC"), rpcURL()}, std::pair{std::string("$WS"), wsURL()}}) {
      for (size_t pos; (pos = t.find(k)) != std::string::npos;) t.replace(pos, k.size(), v);
    }
    config(t);
    auto p = start(TAVRIN_EXE, {});
    EXPECT_EQ(p->Wait(), 1) << p->Text();
    auto lines = p->Lines();
    ASSERT_EQ(lines.size(), 2u) << p->Text();
    EXPECT_NE(lines[0].find("msg=\"starting tavrin\""), std::string::npos);
    EXPECT_NE(lines[1].find("level=ERROR " + c.record), std::string::npos) << lines[1];
    EXPECT_EQ(fs::exists(dbPath()), c.dbFile);
    EXPECT_EQ(p->Text().find(kSecret), std::string::npos) << p->Text();
  }
}

}  // namespace
