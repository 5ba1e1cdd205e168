#pragma once
// The batched call client: runs any number of prepared calls as one exchange
// with the node and reports each call's failure in a CallErrors.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "platform/jsonrpc/jsonrpc.hpp"
#include "platform/jsonrpc/ratelimit.hpp"
#include "vexil/vexiltypes/caller.hpp"

namespace tavrin::vexil {

// The cost in tokens of one element with the given method.
using CostFunc = std::function<int64_t(std::string_view method)>;

class Client;
// Changes a Client as NewClient makes it; an empty Option is skipped.
using Option = std::function<void(Client&)>;

Option WithRateLimiter(std::shared_ptr<jsonrpc::RateLimiter> rl);
Option WithRateLimiterCostFunc(CostFunc fn);

class Client {
 public:
  // No calls: nothing is sent. One call: a single JSON-RPC request. More: one
  // batch. Gives the first CreateRequest error, the rate limiter's error or the
  // exchange's error unchanged, or a CallErrors with each failed call's error.
  errors::Error CallCtx(const context::Context& ctx, std::span<const vexiltypes::RPCCallerPtr> calls) const;
  errors::Error CallCtx(const context::Context& ctx, std::initializer_list<vexiltypes::RPCCallerPtr> calls) const {
    return CallCtx(ctx, std::span<const vexiltypes::RPCCallerPtr>(calls.begin(), calls.size()));
  }

 private:
  friend std::shared_ptr<Client> NewClient(std::shared_ptr<jsonrpc::Caller>, std::vector<Option>);
  friend Option WithRateLimiter(std::shared_ptr<jsonrpc::RateLimiter>);
  friend Option WithRateLimiterCostFunc(CostFunc);
  Client() = default;

  errors::Error rateLimit(const context::Context& ctx, std::span<const vexiltypes::BatchElem> batchElems) const;

  std::shared_ptr<jsonrpc::Caller> client;
  std::shared_ptr<jsonrpc::RateLimiter> rl;
  CostFunc rlCostFunc;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<jsonrpc::Caller> client, std::vector<Option> opts = {});

// The per-call errors of one exchange, one entry per call (empty: succeeded).
class CallErrors final : public errors::ErrorValue {
 public:
  explicit CallErrors(std::vector<errors::Error> errs) : errs_(std::move(errs)) {}
  std::string Error() const override;
  // True for any CallErrors target; the entries are not offered to Is.
  bool Is(const errors::Error& target) const override;
  const std::vector<errors::Error>& Errors() const { return errs_; }

 private:
  std::vector<errors::Error> errs_;
};

// Raised by B for a string that is not hex: a programming error.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Decodes hex strings ("0x" optional) and concatenates their bytes; throws
// FatalError "invalid bytes %q: %v" for one that does not decode.
hexutil::Bytes B(std::span<const std::string_view> hexBytes);
inline hexutil::Bytes B(std::initializer_list<std::string_view> hexBytes) {
  return B(std::span<const std::string_view>(hexBytes.begin(), hexBytes.size()));
}

extern const hexutil::BigInt Big0;
extern const hexutil::BigInt Big1;
extern const hexutil::BigInt Big2;
extern const hexutil::BigInt BigGwei;
extern const hexutil::BigInt BigEther;
extern const hexutil::BigInt BigMaxUint256;

}  // namespace tavrin::vexil
