#include "vexil/module/eth/block.hpp"

#include "platform/celo/json.hpp"
#include "vexil/module/eth/parse.hpp"

namespace tavrin::eth {

std::shared_ptr<module::Factory<celo::Block>> BlockByNumber(const std::optional<hexutil::BigInt>& number) {
  module::Args args{jsonrpc::Value(module::BlockNumberArg(number)), jsonrpc::Value(true)};
  return module::NewFactory<celo::Block>("eth_getBlockByNumber", std::move(args),
                                         module::WithRetWrapper<celo::Block>(blockRetWrapper));
}

errors::Error rpcBlock::UnmarshalJSON(simdjson::padded_string_view data) const {
  // One parse of the text, then two passes over it: the header members, then
  // "transactions" alone.
  return detail::withDocument(data, "block answer", [&](simdjson::dom::element doc) -> errors::Error {
    auto [header, err] = celo::DecodeHeader(doc);
    if (err) return err;

    celo::Transactions txs;
    simdjson::dom::element list;
    if (auto ec = doc["transactions"].get(list); !ec) {
      auto [decoded, terr] = celo::DecodeTransactions(list);
      if (terr) return terr;
      txs = std::move(decoded);
    } else if (ec != simdjson::NO_SUCH_FIELD) {
      return errors::Errorf("invalid block answer: {}", simdjson::error_message(ec));
    }
    if (!b_) return errors::New("block answer decoded into no block");
    // A new block from the header with the empty Celo extras; every field of
    // the old one goes, its caches too.
    *b_ = celo::NewBlockWithHeader(header).WithBody(std::move(txs), nullptr, nullptr);
    return {};
  });
}

const module::RetWrapperFunc<celo::Block> blockRetWrapper = [](celo::Block* ret) -> module::DecodeTarget {
  return [view = rpcBlock(ret)](simdjson::padded_string_view raw) { return view.UnmarshalJSON(raw); };
};

}  // namespace tavrin::eth
