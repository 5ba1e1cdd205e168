#pragma once
// The generic prepared call.
//
// Decoding hook. A result type T decodes itself from the raw JSON text of a
// "result" by a free function found by argument-dependent lookup, declared in
// T's own namespace:
//
//   errors::Error UnmarshalJSON(simdjson::padded_string_view raw, T& out);
//
// raw is exactly the result's JSON text (never empty, never the text null)
// and has simdjson::SIMDJSON_PADDING bytes spare behind it, so it can be given
// straight to ondemand::parser::iterate. (A std::string_view parameter works
// too: padded_string_view converts to it.) The error returned is handed back
// unchanged by HandleResponse. Overloads for std::string, bool, int64_t,
// uint64_t, double and jsonrpc::RawJSON are declared below.
//
// Where a result has another JSON form than T's own, give the factory a
// RetWrapperFunc: it maps the location to a DecodeTarget, a decoding function
// bound to that location (HexBytesRetWrapper is one).
#include <simdjson.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "platform/jsonrpc/json.hpp"
#include "vexil/vexiltypes/caller.hpp"

namespace tavrin::module {

using Args = std::vector<jsonrpc::Value>;
using BatchElem = vexiltypes::BatchElem;

// Rewrites or completes the arguments just before an element is built. It may
// write into the shared list it is given; its error stops the element.
using ArgsWrapperFunc = std::function<errors::Result<Args>(Args& args)>;
// Decodes raw JSON text into the location it is bound to.
using DecodeTarget = std::function<errors::Error(simdjson::padded_string_view raw)>;
template <typename T>
using RetWrapperFunc = std::function<DecodeTarget(T* ret)>;

extern const errors::Error errNotFound;  // "not found"
extern const std::string_view null;      // the JSON literal null

errors::Error UnmarshalJSON(simdjson::padded_string_view raw, std::string& out);
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, bool& out);
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, int64_t& out);
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, uint64_t& out);
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, double& out);
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, jsonrpc::RawJSON& out);

// Decodes raw into t, copying it first only when it lacks simdjson's padding.
errors::Error DecodeInto(const DecodeTarget& t, const std::string& raw);

namespace detail {
errors::Error unbound();
errors::Error noDecoder();
}  // namespace detail

// The location itself, in T's own JSON form.
template <typename T>
DecodeTarget DefaultRetWrapper(T* ret) {
  if constexpr (requires(simdjson::padded_string_view raw, T& out) {
                  { UnmarshalJSON(raw, out) } -> std::convertible_to<errors::Error>;
                }) {
    if (!ret) return [](simdjson::padded_string_view) { return detail::unbound(); };
    return [ret](simdjson::padded_string_view raw) -> errors::Error { return UnmarshalJSON(raw, *ret); };
  } else {
    return [](simdjson::padded_string_view) { return detail::noDecoder(); };
  }
}

errors::Result<Args> DefaultArgsWrapper(Args& args);

template <typename T>
class Factory;

// Changes a factory as NewFactory makes it.
template <typename T>
using Option = std::function<void(Factory<T>&)>;

template <typename T>
class Factory final : public vexiltypes::RPCCallerFactory<T>, public vexiltypes::RPCCaller {
 public:
  Factory(std::string m, std::shared_ptr<Args> a)
      : method(std::move(m)), args(std::move(a)), argsWrapper(DefaultArgsWrapper), retWrapper(DefaultRetWrapper<T>) {}

  // A bound copy; the factory itself stays unbound.
  vexiltypes::RPCCallerPtr Returns(T& r) const override {
    auto c = std::make_shared<Factory>(*this);
    c->ret = &r;
    return c;
  }

  errors::Result<BatchElem> CreateRequest() const override {
    auto [wrapped, err] = argsWrapper(*args);
    if (err) return {BatchElem{}, err};
    BatchElem e;
    e.Method = method;
    e.Args = std::move(wrapped);
    e.Result = std::make_shared<std::string>();
    return {std::move(e), {}};
  }

  errors::Error HandleResponse(const BatchElem& elem) const override {
    if (elem.Error) return elem.Error;
    if (!elem.Result || elem.Result->empty()) return errNotFound;
    if (*elem.Result == null) return errNotFound;
    return DecodeInto(retWrapper(ret), *elem.Result);
  }

  std::string method;
  std::shared_ptr<Args> args;  // shared by the factory and its bound copies
  T* ret = nullptr;            // set only in the copies Returns makes
  ArgsWrapperFunc argsWrapper;
  RetWrapperFunc<T> retWrapper;
};

// A factory for method with args (the list itself is kept, not copied), with
// each option applied once, in order.
template <typename T, typename... Opts>
std::shared_ptr<Factory<T>> NewFactory(std::string method, std::shared_ptr<Args> args, Opts&&... opts) {
  auto f = std::make_shared<Factory<T>>(std::move(method), args ? std::move(args) : std::make_shared<Args>());
  [[maybe_unused]] auto apply = [&f](const Option<T>& o) {
    if (o) o(*f);
  };
  (apply(opts), ...);
  return f;
}
template <typename T, typename... Opts>
std::shared_ptr<Factory<T>> NewFactory(std::string method, Args args, Opts&&... opts) {
  return NewFactory<T>(std::move(method), std::make_shared<Args>(std::move(args)), std::forward<Opts>(opts)...);
}

template <typename T>
Option<T> WithArgsWrapper(ArgsWrapperFunc fn) {
  return [fn = std::move(fn)](Factory<T>& f) { f.argsWrapper = fn; };
}

template <typename T>
Option<T> WithRetWrapper(RetWrapperFunc<T> fn) {
  return [fn = std::move(fn)](Factory<T>& f) { f.retWrapper = fn; };
}

// "latest" for none, "pending" for -1 (its low 64 bits), else a hex quantity.
std::string BlockNumberArg(const std::optional<hexutil::BigInt>& blockNumber);

// Results in the chain's hex byte form: "" or "0x" then an even number of digits.
DecodeTarget HexBytesRetWrapper(hexutil::Bytes* ret);

}  // namespace tavrin::module
