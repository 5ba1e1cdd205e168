#pragma once
// The two faces of a prepared call: a factory not yet bound to a result
// location, and a caller bound to one.
#include <memory>

#include "platform/errors/errors.hpp"
#include "platform/jsonrpc/jsonrpc.hpp"

namespace tavrin::vexiltypes {

// Method, Args, Result (the raw JSON text the client fills) and Error.
using BatchElem = jsonrpc::BatchElem;

class RPCCaller {
 public:
  virtual ~RPCCaller() = default;
  // The element to send; a new, empty Result text every time.
  virtual errors::Result<BatchElem> CreateRequest() const = 0;
  // Given the element CreateRequest gave, after the exchange: its error, or
  // the result decoded into the caller's location.
  virtual errors::Error HandleResponse(const BatchElem& elem) const = 0;
};

using RPCCallerPtr = std::shared_ptr<const RPCCaller>;

template <typename T>
class RPCCallerFactory {
 public:
  virtual ~RPCCallerFactory() = default;
  // A caller that decodes into ret. ret must stay valid until the CallCtx
  // that runs the caller has returned.
  virtual RPCCallerPtr Returns(T& ret) const = 0;
};

}  // namespace tavrin::vexiltypes
