#include "vexil/module/eth/tx.hpp"

#include "platform/celo/json.hpp"
#include "vexil/module/eth/parse.hpp"

namespace tavrin::eth {

namespace {

template <typename T>
concept hasJSONForm = requires(simdjson::padded_string_view raw, T& out) {
  { UnmarshalJSON(raw, out) } -> std::convertible_to<errors::Error>;
};

// The location itself in the chain-data library's JSON form. Until that
// library offers the decoding hook for T, its decoder is bound here; the
// location is written only when the decoding succeeds.
template <typename T, auto decode>
std::shared_ptr<module::Factory<T>> plain(std::string method, const celo::Hash& h, std::string_view what) {
  module::Args args{jsonrpc::Value(h.Hex())};
  if constexpr (hasJSONForm<T>) {
    (void)what;
    return module::NewFactory<T>(std::move(method), std::move(args));
  } else {
    module::RetWrapperFunc<T> wrapper = [what](T* ret) -> module::DecodeTarget {
      return [ret, what](simdjson::padded_string_view raw) {
        return detail::withDocument(raw, what, [&](simdjson::dom::element doc) -> errors::Error {
          auto [v, err] = decode(doc);
          if (err) return err;
          if (!ret) return errors::Errorf("{} decoded into no location", what);
          *ret = std::move(v);
          return {};
        });
      };
    };
    return module::NewFactory<T>(std::move(method), std::move(args), module::WithRetWrapper<T>(std::move(wrapper)));
  }
}

errors::Result<celo::Transaction> decodeTx(simdjson::dom::element v) { return celo::DecodeTransaction(v); }
errors::Result<celo::Receipt> decodeReceipt(simdjson::dom::element v) { return celo::DecodeReceipt(v); }

}  // namespace

std::shared_ptr<module::Factory<celo::Transaction>> Tx(const celo::Hash& hash) {
  return plain<celo::Transaction, decodeTx>("eth_getTransactionByHash", hash, "transaction answer");
}

std::shared_ptr<module::Factory<celo::Receipt>> TxReceipt(const celo::Hash& txHash) {
  return plain<celo::Receipt, decodeReceipt>("eth_getTransactionReceipt", txHash, "receipt answer");
}

}  // namespace tavrin::eth
