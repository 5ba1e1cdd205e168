#include "vexil/module/eth/call.hpp"

namespace tavrin::eth {

errors::Error MessageArg::MarshalJSON(std::string& out) const {
  if (!msg) {
    out.append("null");
    return {};
  }
  return msg->AppendJSON(out);
}

errors::Error StateArg::MarshalJSON(std::string& out) const { return state.AppendJSON(out); }

std::shared_ptr<module::Factory<hexutil::Bytes>> Call(std::shared_ptr<vexiltypes::Message> msg,
                                                      const std::optional<hexutil::BigInt>& blockNumber,
                                                      const std::optional<vexiltypes::State>& overrides) {
  module::Args args{jsonrpc::Value(std::make_shared<MessageArg>(std::move(msg))),
                    jsonrpc::Value(module::BlockNumberArg(blockNumber))};
  if (overrides) args.emplace_back(std::make_shared<StateArg>(*overrides));
  return module::NewFactory<hexutil::Bytes>("eth_call", std::move(args),
                                            module::WithArgsWrapper<hexutil::Bytes>(msgArgsWrapper),
                                            module::WithRetWrapper<hexutil::Bytes>(module::HexBytesRetWrapper));
}

errors::Result<module::Args> msgArgsWrapper(module::Args& args) {
  auto arg = args.empty() ? nullptr : args.front().As<MessageArg>();
  if (!arg || !arg->msg) return {args, {}};
  vexiltypes::Message& m = *arg->msg;
  if (m.Input || !m.Func) return {args, {}};
  auto [input, err] = m.Func->EncodeArgs(m.Args);
  if (err) return {{}, err};
  m.Input = std::move(input);
  return {args, {}};
}

}  // namespace tavrin::eth
