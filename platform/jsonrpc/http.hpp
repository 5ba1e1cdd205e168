#pragma once
// JSON-RPC over HTTP/1.1, parsed by Beast on non-blocking sockets. Connections
// are kept alive and reused by later calls from any thread; a context that
// ends aborts an exchange at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jsonrpc/jsonrpc.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tavrin::jsonrpc {

struct HTTPOpts {
  // Bounds each whole exchange (connect, send, answer); zero means no bound.
  std::chrono::milliseconds Timeout{std::chrono::seconds(5)};
};

class HTTPClient final : public Caller {
 public:
  ~HTTPClient() override;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  errors::Error Call(const context::Context& ctx, std::string* result, std::string_view method,
                     const Args& args) override;
  errors::Error BatchCall(const context::Context& ctx, std::span<BatchElem> elems) override;

  struct Conn;

 private:
  friend errors::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::string_view endpoint, HTTPOpts opts);
  explicit HTTPClient(HTTPOpts opts);

  // POSTs body and leaves the answer's body in resp (padded for simdjson).
  errors::Error post(const context::Context& ctx, const std::string& body, std::string& resp);
  struct Outcome;
  Outcome attempt(const context::Context& ctx, Conn& c, const std::string& body, std::string& resp);
  errors::Error dial(Conn& c);
  std::unique_ptr<Conn> acquire();
  void release(std::unique_ptr<Conn> c);

  HTTPOpts opts_;
  std::string host_;  // to resolve, and the TLS server name
  std::string port_;
  std::string head_;  // the request up to its content length's value
  std::unique_ptr<boost::asio::ssl::context> tls_;  // https only
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Checks the endpoint's syntax only (http or https); nothing is contacted
// until the first call. No error text shows the endpoint or any part of it.
errors::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::string_view endpoint, HTTPOpts opts = {});

}  // namespace tavrin::jsonrpc
