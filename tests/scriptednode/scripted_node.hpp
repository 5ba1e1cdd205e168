#pragma once
// A scripted JSON-RPC node for tests and benchmarks: HTTP on 127.0.0.1 with an
// ephemeral port, keep-alive, one thread per connection. Answers come from
// scripts keyed by method (and optionally by the params' JSON text), then from
// a handler hook; every request is recorded. A WebSocket upgrade on the same
// port is handed to the upgrade hook (404 until one is set).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::scriptednode {

// The answer to one JSON-RPC request.
struct Answer {
  enum class Kind { Result, Error, NoResult, Raw };
  Kind kind = Kind::Result;
  std::string result = "null";  // Result: raw JSON text of "result"
  int64_t code = 0;             // Error: the error object
  std::string message;
  std::string data;  // raw JSON text of "data", empty for none
  std::string raw;   // Raw: the whole answer object, written as is (no id added)

  static Answer Result(std::string json);
  static Answer Null();
  static Answer Error(int64_t code, std::string message, std::string data = {});
  static Answer NoResult();  // an answer without "result" or "error"
  static Answer Raw(std::string text);
};

// How one HTTP answer is shaped. Defaults give a plain 200 JSON-RPC answer.
struct Reply {
  unsigned status = 200;
  std::string reason;                       // empty: the standard phrase
  std::optional<std::string> body;          // replaces the JSON-RPC body
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};       // before answering
  bool never = false;                       // never answer; hold the connection
  bool close = false;                       // close the connection after answering
  bool hangUp = false;                      // close after answering without saying so, as an idle timeout does
  bool interim = false;                     // a "100 Continue" before the answer
  std::optional<std::string> raw;           // written as the whole answer, then the connection closed
  // These leave the connection open, so that a client that keeps it shows.
  bool sayClose = false;                    // "Connection: close" in the answer
  bool http10 = false;                      // an HTTP/1.0 answer, without keep-alive

  // Batch shaping, by index of the request in the batch.
  std::map<size_t, std::string> ids;        // replace answer i's id with this raw text ("" drops it)
  std::vector<size_t> drop;                 // leave out answer i
  std::vector<size_t> duplicate;            // send answer i twice
  std::vector<std::string> extra;           // raw answer objects appended
  bool reverse = false;                     // answers in reverse order

  std::optional<size_t> truncate;           // keep only the first n bytes of the body
  std::optional<size_t> cutAfter;           // declare the full length, send n body bytes, close
  uint64_t huge = 0;                        // a body of this many bytes, streamed
  bool chunked = false;                     // with huge: chunked, no length declared
  std::string fill;                         // with huge: the bytes repeated (empty: spaces)
};

struct Request {
  std::string target;
  std::string host;
  std::string authorization;
  std::string contentType;
  std::string accept;
  std::string body;
};

class ScriptedNode {
 public:
  // Returns the answer for a method and the minified params text, or none to
  // fall through to "method not found".
  using Handler = std::function<std::optional<Answer>(std::string_view method, std::string_view params)>;
  // Takes over a connection whose request asked for a WebSocket upgrade. It
  // runs on that connection's thread; the node closes the socket when it
  // returns, and shuts it down (waking blocked reads) when the node stops.
  using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket& socket,
                                            boost::beast::http::request<boost::beast::http::string_body> req,
                                            boost::beast::flat_buffer& buffer)>;

  ScriptedNode();
  ~ScriptedNode();
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  uint16_t port() const { return port_; }

  void On(std::string method, Answer a);
  void On(std::string method, std::string params, Answer a);  // params compared minified
  void SetHandler(Handler h);
  void SetUpgradeHandler(UpgradeHandler h);
  // The next HTTP request is answered with r (queued: one per request).
  void Next(Reply r);
  // Every request without a queued Reply is answered with r.
  void SetDefaultReply(Reply r);
  void ClearScripts();

  std::vector<std::string> requests() const;  // bodies, in arrival order
  std::vector<Request> httpRequests() const;
  size_t requestCount() const;
  size_t connections() const;  // TCP connections accepted so far
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket sock);
  std::string answerBody(const std::string& body, const Reply& r);
  Answer lookup(std::string_view method, std::string_view params);
  bool waitStop(std::chrono::milliseconds d);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const Answer>, std::less<>> byMethod_;
  std::map<std::string, std::shared_ptr<const Answer>, std::less<>> byParams_;  // method + '\0' + params
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const UpgradeHandler> upgrade_;
  std::deque<Reply> next_;
  Reply default_;
  std::vector<Request> requests_;
  size_t connections_ = 0;
  std::set<int> open_;  // native handles of live connections
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace tavrin::scriptednode
