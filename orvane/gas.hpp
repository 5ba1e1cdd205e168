#pragma once
// Gas values kept for callers that build their own messages; the replay does
// not use them.
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::orvane {

extern const hexutil::BigInt SafeGasFeeCap;  // 10000000000
extern const hexutil::BigInt SafeGasTipCap;  // 5

}  // namespace tavrin::orvane
