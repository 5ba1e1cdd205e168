#pragma once
// A real development node run as a child process for end-to-end tests, and a
// plain JSON-RPC helper to set up chain state on it (deploys, transactions).
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors/errors.hpp"

namespace tavrin::devnode {

// Where the node's binaries live: $TAVRIN_DEVNODE_DIR, or empty when unset.
std::string ToolsDir();
// The anvil binary under a tools dir.
std::string AnvilPath(const std::string& toolsDir);

struct Options {
  std::string anvil;                 // path of the binary
  long long chainId = 44787;
  bool autoMine = false;             // off: blocks are mined by Mine(), so receipts exist once it returns
  std::chrono::milliseconds startTimeout{20000};
};

// One node on a free loopback port. The destructor stops it: SIGTERM, then
// SIGKILL if it lingers, and always reaps it by its own pid.
class Node {
 public:
  static errors::Result<std::unique_ptr<Node>> Start(Options o);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Url() const { return url_; }
  pid_t Pid() const { return pid_; }
  // Stops the node; true when it was reaped. Safe to call more than once.
  bool Stop();
  // The last part of the node's output, for failure messages.
  std::string Output() const;

 private:
  Node() = default;
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::string url_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  int port_ = 0;
};

// One JSON-RPC call over HTTP; the result member, or an error carrying the
// node's error object or the transport failure.
errors::Result<boost::json::value> Rpc(const std::string& url, const std::string& method,
                                       boost::json::array params);

// Mines one block with what the pool holds.
errors::Error Mine(const std::string& url);

}  // namespace tavrin::devnode
