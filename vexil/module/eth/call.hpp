#pragma once
// eth_call with a call message, a block and optional state overrides.
#include <memory>
#include <optional>

#include "platform/hexutil/hexutil.hpp"
#include "vexil/internal/module/factory.hpp"
#include "vexil/vexiltypes/message.hpp"
#include "vexil/vexiltypes/state.hpp"

namespace tavrin::eth {

// Parameters: the message object (the message itself is held, and read when
// the request is created), the block tag, and the overrides only when given:
// an empty State goes out as {}.
std::shared_ptr<module::Factory<hexutil::Bytes>> Call(std::shared_ptr<vexiltypes::Message> msg,
                                                      const std::optional<hexutil::BigInt>& blockNumber,
                                                      const std::optional<vexiltypes::State>& overrides = std::nullopt);

// The argument wrapper of Call: an unset Input with a Func is made from
// Func's EncodeArgs of Args and stored in the caller's message.
errors::Result<module::Args> msgArgsWrapper(module::Args& args);

// The message as a request parameter: written by its MarshalJSON when sent.
class MessageArg final : public jsonrpc::Marshaler {
 public:
  explicit MessageArg(std::shared_ptr<vexiltypes::Message> m) : msg(std::move(m)) {}
  errors::Error MarshalJSON(std::string& out) const override;
  std::shared_ptr<vexiltypes::Message> msg;
};

// State overrides as a request parameter.
class StateArg final : public jsonrpc::Marshaler {
 public:
  explicit StateArg(vexiltypes::State s) : state(std::move(s)) {}
  errors::Error MarshalJSON(std::string& out) const override;
  vexiltypes::State state;
};

}  // namespace tavrin::eth
