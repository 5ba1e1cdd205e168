#pragma once
// The tavrin executable run as a child process in a directory, its standard
// error collected as it comes, for the end-to-end tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testnode.hpp"

namespace tavrin::servicetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the child's standard descriptors start. By default it inherits 0 and 1
// and its standard error is collected.
struct Stdio {
  std::vector<int> closed{};  // among 0, 1 and 2: the child starts without them
  int err = -1;             // when set, the child's standard error, not collected
  int maxFds = 0;           // when set, the child's limit of open descriptors
};

// One run of the executable in dir; standard error is collected as it comes.
class Proc {
 public:
  Proc(const char* exe, const fs::path& dir, std::vector<std::string> env, Stdio io = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = "tavrin", a1 = "-config", a2 = "config.toml";
    std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), nullptr};
    // posix_spawn sets no limits; a shell does, then makes way for the child.
    std::string sh = "/bin/sh", c = "-c", script = "ulimit -n " + std::to_string(io.maxFds) + " && exec \"$@\"",
                path = exe;
    if (io.maxFds > 0) {
      argv = {a0.data(), c.data(), script.data(), a0.data(), path.data(), a1.data(), a2.data(), nullptr};
      exe = sh.c_str();
    }
    int errP[2];
    EXPECT_EQ(::pipe2(errP, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    collect_ = io.err < 0 && std::find(io.closed.begin(), io.closed.end(), 2) == io.closed.end();
    if (collect_) posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
    if (io.err >= 0) posix_spawn_file_actions_adddup2(&fa, io.err, 2);
    for (int fd : io.closed) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    int rc = posix_spawn(&pid_, exe, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(errP[1]);
    EXPECT_EQ(rc, 0) << "spawn " << exe;
    fd_ = errP[0];
    if (!collect_) return;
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
  pid_t Pid() const { return pid_; }
  // True once the process has ended (it is not reaped until Wait).
  bool Ended() const {
    if (collect_) {
      std::lock_guard l(m_);
      return eof_;
    }
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
  }
  // The exit status, or -1 when it had to be killed after d (or was killed).
  int Wait(std::chrono::milliseconds d = 30s) {
    bool ended;
    if (collect_) {
      std::unique_lock l(m_);
      ended = cv_.wait_for(l, d, [&] { return eof_; });
    } else {
      // Nothing to wait on but the process itself.
      auto deadline = std::chrono::steady_clock::now() + d;
      while (!(ended = Ended()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    // Standard error closes when the process ends; otherwise it is stuck.
    if (!ended) ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    status_ = ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = kRunning;
  bool collect_ = true;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace tavrin::servicetest
