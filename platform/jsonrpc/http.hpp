#pragma once
// JSON-RPC over HTTP on libcurl. Connections are kept alive and reused by
// later calls from any thread; a context that ends aborts a transfer at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jsonrpc/jsonrpc.hpp"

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
  HTTPClient(std::string url, HTTPOpts opts);

  // POSTs body and leaves the answer's body in resp (padded for simdjson).
  errors::Error post(const context::Context& ctx, const std::string& body, std::string& resp);
  std::unique_ptr<Conn> acquire();
  void release(std::unique_ptr<Conn> c);

  std::string url_;
  HTTPOpts opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Checks the endpoint's syntax only (http or https); nothing is contacted
// until the first call. No error text shows the endpoint or any part of it.
errors::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::string_view endpoint, HTTPOpts opts = {});

}  // namespace tavrin::jsonrpc
