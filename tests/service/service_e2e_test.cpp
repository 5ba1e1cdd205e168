// The tavrin executable as a process against the scripted node: heads in,
// reverted transactions logged, blocks recorded, signals, start-up failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/syncer/testnode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::scriptednode::Answer;
using tavrin::testnode::indexOf;
using tavrin::testnode::withMsg;

const std::string kSecret = "KEY123";

const std::map<std::string, std::string>& vectors() { return tavrin::testnode::vectorJSON(TAVRIN_SHARED_DIR); }

// One run of the executable in dir; standard error is collected as it comes.
class Proc {
 public:
  Proc(const char* exe, const fs::path& dir, std::vector<std::string> env) {
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = "tavrin", a1 = "-config", a2 = "config.toml";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    int errP[2];
    EXPECT_EQ(::pipe2(errP, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    int rc = posix_spawn(&pid_, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(errP[1]);
    EXPECT_EQ(rc, 0) << "spawn " << exe;
    fd_ = errP[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard l(m_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          return;
        }
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Proc() {
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(err_.substr(start, nl - start));
    }
    return out;
  }
  std::string Text() const {
    std::lock_guard l(m_);
    return err_;
  }
  // Waits until n complete lines carry msg (and, when set, the text has).
  bool WaitFor(std::string_view msg, size_t n = 1, std::string_view has = {}, std::chrono::milliseconds d = 20s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, d, [&] {
      size_t count = 0, start = 0;
      for (size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = err_.substr(start, nl - start);
        if (tavrin::testnode::msgIs(line, msg) && line.find(has) != std::string::npos) count++;
      }
      return count >= n || eof_;
    }) && !eof_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it had to be killed after d.
  int Wait(std::chrono::milliseconds d = 30s) {
    {
      std::unique_lock l(m_);
      cv_.wait_for(l, d, [&] { return eof_; });
    }
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == 0) {
      // Standard error closed or time is up; give the exit a moment, then kill.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (::waitpid(pid_, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &ws, 0);
          status_ = -1;
          return status_;
        }
        std::unique_lock l(m_);
        cv_.wait_for(l, 10ms);
      }
    }
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = kRunning;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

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
  void config(const std::string& chainTable) {
    std::ofstream(dir / "config.toml") << "[chain]\n" << chainTable;
  }
  void goodConfig() {
    config("rpc_endpoint = \"" + rpcURL() + "\"\nws_endpoint = \"" + wsURL() +
           "\"\ntestnet = true\nstart_block = 1\n");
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

// Every start-up failure is one error record and status 1; the progress file
// is made only once the chain client exists.
TEST_F(Service, StartUpFailures) {
  struct Case {
    std::string name;
    std::string table;  // the [chain] keys; $RPC and $WS are the node's endpoints
    std::string record;  // the error record's message and attributes
    bool dbFile;
    bool dbIsDir = false;
  };
  const std::vector<Case> cases = {
      {"rpc endpoint missing", "ws_endpoint = \"$WS\"\nstart_block = 1\n",
       "msg=\"invalid value: chain.rpc_endpoint=\"", false},
      {"rpc endpoint not a URL", "rpc_endpoint = \"no url here\"\nws_endpoint = \"$WS\"\nstart_block = 1\n",
       "msg=\"could not initialize chain client\" error=", false},
      {"ws endpoint missing", "rpc_endpoint = \"$RPC\"\nstart_block = 1\n", "msg=\"invalid value: chain.ws_endpoint=\"",
       true},
      {"start block missing", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"$WS\"\n",
       "msg=\"invalid value: chain.start_block=0\"", true},
      {"start block zero", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"$WS\"\nstart_block = 0\n",
       "msg=\"invalid value: chain.start_block=0\"", true},
      {"ws endpoint refused", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"ws://127.0.0.1:1/" + kSecret +
       "\"\nstart_block = 1\n", "msg=\"could not initialize chain syncer\" error=", true},
      {"ws endpoint of no transport", "rpc_endpoint = \"$RPC\"\nws_endpoint = \"ftp://127.0.0.1/" + kSecret +
       "\"\nstart_block = 1\n",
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
