#pragma once
// A function binding: makes a call's input from arguments, and reads results back.
#include <any>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::vexiltypes {

class Func {
 public:
  virtual ~Func() = default;
  // dests hold pointers to where the decoded values go.
  virtual errors::Error DecodeArgs(const hexutil::Bytes& data, const std::vector<std::any>& dests) = 0;
  virtual errors::Error DecodeReturns(const hexutil::Bytes& data, const std::vector<std::any>& dests) = 0;
  virtual errors::Result<hexutil::Bytes> EncodeArgs(const std::vector<std::any>& args) = 0;
};

}  // namespace tavrin::vexiltypes
