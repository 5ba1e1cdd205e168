#pragma once
// The provider: the JSON-RPC client bound to one Celo network, with the
// signer that recovers senders for the revert replay.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvane/gas.hpp"
#include "platform/celo/signer.hpp"
#include "platform/celo/types.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "platform/jsonrpc/http.hpp"
#include "vexil/client.hpp"

namespace tavrin::orvane {

inline constexpr int64_t MainnetChainId = 42220;
inline constexpr int64_t TestnetChainId = 44787;

// Time limit of each whole HTTP exchange with the node.
inline constexpr std::chrono::seconds slaTimeout{5};

struct ProviderOpts {
  int64_t ChainId = 0;
  std::string RpcEndpoint;
};

// Made once by NewProvider and only read afterwards, so it may serve any
// number of threads.
class Provider {
 public:
  std::shared_ptr<vexil::Client> Client;
  celo::SignerPtr Signer;  // the London signer for ChainId
  int64_t ChainId = 0;

  // Replays a failed transaction as eth_call at blockNumber ("latest" when
  // none) and gives the revert reason the node reports: a reason and no
  // error; nothing and no error when the replay succeeds; nothing and the
  // error when the replay cannot be made or fails without a reason.
  errors::Result<std::string> SimulateRevertedTx(const context::Context& ctx, const celo::Hash& txHash,
                                                 const std::optional<hexutil::BigInt>& blockNumber) const;
};

// Checks only the endpoint's syntax; no request reaches the node here.
errors::Result<std::shared_ptr<Provider>> NewProvider(ProviderOpts o);

namespace detail {

// The HTTP client settings NewProvider uses: the time limit slaTimeout.
jsonrpc::HTTPOpts customHTTPClient();
// NewProvider with another HTTP client; tests shorten the time limit with it.
errors::Result<std::shared_ptr<Provider>> newProvider(ProviderOpts o, jsonrpc::HTTPOpts http);

struct ParsedError {
  bool revert = false;
  std::string reason;
};
// Finds the node's revert reason in the text of a failed replay.
ParsedError parseError(const errors::Error& err);

}  // namespace detail

}  // namespace tavrin::orvane
