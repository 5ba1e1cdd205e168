/*
 * Defines the two gas constants that the header declares extern.
 */
#include "orvane/gas.hpp"

namespace tavrin::orvane {

const hexutil::BigInt SafeGasFeeCap{10000000000LL};
const hexutil::BigInt SafeGasTipCap{5};

}  // namespace tavrin::orvane
