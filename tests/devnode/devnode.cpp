/*
 * Runs an anvil process as a child for end-to-end tests and talks JSON-RPC to it over HTTP. Start
 * forks the binary with its output sent into a pipe, and a reader thread scans that output for the
 * listening line to learn the port. Output, port and the end-of-output flag are shared under one
 * mutex, with a condition variable to wake Start. Stop must end the process before it joins the
 * reader, which leaves its loop once the pipe has no writer left.
 */
#include "tests/devnode/devnode.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin::devnode {

namespace {

constexpr std::string_view kListening = "Listening on 127.0.0.1:";
constexpr size_t kKeepOutput = 64 * 1024;

// Waits up to `timeout` for the child to exit; true when it did (it is then
// reaped).
bool waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable when the process exits, so poll can wait for this one child with a time
  // limit, which waitpid alone does not offer.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r <= 0) return false;
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
  } while (w < 0 && errno == EINTR);
  return w == pid;
}

// libcurl may deliver one body in several pieces, so each is appended. A return value other than
// size * n would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string ToolsDir() {
  const char* d = std::getenv("TAVRIN_DEVNODE_DIR");
  return d ? std::string(d) : std::string();
}

std::string AnvilPath(const std::string& toolsDir) {
  return toolsDir + "/anvil-linux-amd64/bin/anvil";
}

errors::Result<std::unique_ptr<Node>> Node::Start(Options o) {
  if (access(o.anvil.c_str(), X_OK) != 0) {
    return {nullptr, errors::Errorf("dev node binary {} is not executable", o.anvil)};
  }
  std::vector<std::string> args = {o.anvil, "--host", "127.0.0.1", "--port", "0",
                                   "--chain-id", std::to_string(o.chainId)};
  if (!o.autoMine) args.push_back("--no-mining");
  // The pointers refer to the strings in args, which must stay unchanged until exec. The array is
  // built before fork because allocating in the child of a threaded process could deadlock.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {nullptr, errors::Errorf("pipe: {}", std::strerror(errno))};

  std::unique_ptr<Node> n(new Node());
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {nullptr, errors::Errorf("fork: {}", std::strerror(errno))};
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The node dies with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and Stop would hang in
  // join.
  close(fds[1]);
  n->pid_ = pid;
  n->reader_ = std::thread([node = n.get(), fd = fds[0]] { node->readLoop(fd); });

  std::unique_lock lk(n->mu_);
  bool up = n->cv_.wait_for(lk, o.startTimeout, [&] { return n->port_ != 0 || n->eof_; });
  int port = n->port_;
  // readLoop needs this mutex to finish, so calling Stop with it held would deadlock in join.
  lk.unlock();
  if (!up || port == 0) {
    n->Stop();
    return {nullptr, errors::Errorf("dev node did not start listening ({}): {}",
                                    up ? "it exited" : "timed out", n->Output())};
  }
  n->url_ = "http://127.0.0.1:" + std::to_string(port);

  auto [id, err] = Rpc(n->url_, "eth_chainId", {});
  if (err) {
    n->Stop();
    return {nullptr, errors::Wrapf(err, "dev node does not answer: {}", err.Text())};
  }
  // The expected form is lowercase hex without padding: 44787 gives "0xaef3".
  std::string want = "0x" + fmt::format("{:x}", o.chainId);
  if (!id.is_string() || id.as_string() != want) {
    n->Stop();
    return {nullptr, errors::Errorf("dev node answers chain id {}, want {}", boost::json::serialize(id), want)};
  }
  return {std::move(n), {}};
}

void Node::readLoop(int fd) {
  char buf[4096];
  std::string line;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::lock_guard lk(mu_);
    out_.append(buf, static_cast<size_t>(r));
    if (port_ == 0) {
      auto at = out_.find(kListening);
      if (at != std::string::npos) {
        // Digits at the very end of out_ may be half a number. With ":85" read so far port_ stays
        // 0; once "45" and a newline arrive, the search runs again and yields 8545.
        size_t p = at + kListening.size(), e = p;
        while (e < out_.size() && out_[e] >= '0' && out_[e] <= '9') ++e;
        if (e < out_.size() && e > p) {  // the whole number is in
          port_ = std::atoi(out_.substr(p, e - p).c_str());
          cv_.notify_all();
        }
      }
    }
    // Trimming starts past 128 KiB and cuts back to the newest 64 KiB, so the erase does not run
    // on each read.
    if (out_.size() > 2 * kKeepOutput) out_.erase(0, out_.size() - kKeepOutput);
  }
  close(fd);
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool Node::Stop() {
  bool reaped = true;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    reaped = waitExit(pid_, std::chrono::seconds(10));
    if (!reaped) {
      kill(pid_, SIGKILL);
      reaped = waitExit(pid_, std::chrono::seconds(10));
    }
    // A reaped pid can be reused by the system, so a second Stop must not signal it.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return reaped;
}

std::string Node::Output() const {
  std::lock_guard lk(mu_);
  return out_.size() > 4096 ? out_.substr(out_.size() - 4096) : out_;
}

Node::~Node() { Stop(); }

errors::Result<boost::json::value> Rpc(const std::string& url, const std::string& method,
                                       boost::json::array params) {
  boost::json::object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method},
                          {"params", std::move(params)}};
  std::string body = boost::json::serialize(req), answer;
  CURL* c = curl_easy_init();
  if (!c) return {{}, errors::New("curl_easy_init failed")};
  curl_slist* hdr = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // libcurl keeps a pointer to the post data rather than a copy, so body has to live until perform
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdr);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return {{}, errors::Errorf("{}: {}", method, curl_easy_strerror(rc))};

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(answer, ec);
  // HTTP error statuses do not fail the transfer here, so an error page that is not JSON ends up
  // in this branch.
  if (ec || !v.is_object()) return {{}, errors::Errorf("{}: bad answer {}", method, answer)};
  auto& o = v.as_object();
  if (auto* e = o.if_contains("error")) {
    return {{}, errors::Errorf("{}: node error {}", method, boost::json::serialize(*e))};
  }
  if (auto* r = o.if_contains("result")) return {*r, {}};
  return {{}, errors::Errorf("{}: no result in {}", method, answer)};
}

errors::Error Mine(const std::string& url) { return Rpc(url, "evm_mine", {}).err; }

}  // namespace tavrin::devnode
