#pragma once
// eth_getTransactionByHash and eth_getTransactionReceipt.
#include <memory>

#include "platform/celo/receipt.hpp"
#include "platform/celo/transaction.hpp"
#include "vexil/internal/module/factory.hpp"

namespace tavrin::eth {

std::shared_ptr<module::Factory<celo::Transaction>> Tx(const celo::Hash& hash);
std::shared_ptr<module::Factory<celo::Receipt>> TxReceipt(const celo::Hash& txHash);

}  // namespace tavrin::eth
