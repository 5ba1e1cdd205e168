/*
 * Builds a provider from its options: the default HTTP settings go into a JSON-RPC client, and
 * newProvider then adds a signer for the same chain id.
 */
#include "orvane/provider.hpp"

namespace tavrin::orvane {

namespace detail {

jsonrpc::HTTPOpts customHTTPClient() {
  jsonrpc::HTTPOpts o;
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(slaTimeout);
  return o;
}

errors::Result<std::shared_ptr<Provider>> newProvider(ProviderOpts o, jsonrpc::HTTPOpts http) {
  auto [rpc, err] = jsonrpc::NewHTTPClient(o.RpcEndpoint, http);
  // A refused endpoint ends here, with a null provider beside the error.
  if (err) return {nullptr, err};
  auto p = std::make_shared<Provider>();
  p->Client = vexil::NewClient(std::move(rpc));
  p->Signer = celo::NewLondonSigner(hexutil::BigInt(o.ChainId));
  p->ChainId = o.ChainId;
  return {std::move(p), {}};
}

}  // namespace detail

errors::Result<std::shared_ptr<Provider>> NewProvider(ProviderOpts o) {
  return detail::newProvider(std::move(o), detail::customHTTPClient());
}

}  // namespace tavrin::orvane
