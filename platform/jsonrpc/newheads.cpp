/*
 * Subscribes to newHeads in the "eth" namespace and turns its notifications into celo headers for
 * ch.
 */
#include "platform/celo/json.hpp"
#include "platform/jsonrpc/ws.hpp"

namespace tavrin::jsonrpc {

errors::Result<std::shared_ptr<ClientSubscription>> WSClient::SubscribeNewHead(
    const context::Context& ctx, sync::ChanPtr<std::shared_ptr<celo::Header>> ch) {
  using HeaderPtr = std::shared_ptr<celo::Header>;
  return Subscribe<HeaderPtr>(
      ctx, "eth", std::move(ch),
      [](simdjson::dom::element v) -> errors::Result<HeaderPtr> {
        auto [h, err] = celo::DecodeHeader(v);
        // A notification that does not decode gives an error with the decoder's error wrapped
        // inside, and no header.
        if (err) return {nullptr, errors::Wrap(err, "invalid newHeads notification: " + err.Text())};
        return {std::make_shared<celo::Header>(std::move(h)), {}};
      },
      Args{Value("newHeads")});
}

}  // namespace tavrin::jsonrpc
