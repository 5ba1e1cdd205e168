#pragma once
// The service's one door to the node: blocks, the transactions and receipts
// of a block (one batch each), and revert reasons.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logg/logg.hpp"
#include "orvane/provider.hpp"
#include "platform/celo/block.hpp"
#include "platform/celo/receipt.hpp"
#include "platform/celo/transaction.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::chain {

struct ChainOpts {
  std::string RPCEndpoint;
  bool TestNet = false;  // true: chain id 44787, else 42220
  logg::LoggerPtr Logg;
};

// Only read after New, so any number of threads may use one Chain.
class Chain {
 public:
  // One single eth_getBlockByNumber call with full transactions.
  errors::Result<celo::Block> GetBlock(const context::Context& ctx, uint64_t blockNumber) const;
  // One eth_getTransactionByHash per transaction of the block, sent as one
  // exchange; element i is the answer for the block's transaction i. No list
  // unless every call succeeded. A block without transactions costs nothing.
  errors::Result<std::vector<celo::Transaction>> GetTransactions(const context::Context& ctx,
                                                                 const celo::Block& block) const;
  // The same with eth_getTransactionReceipt.
  errors::Result<std::vector<celo::Receipt>> GetReceipts(const context::Context& ctx, const celo::Block& block) const;
  // The provider's revert replay of txHash at blockNumber.
  errors::Result<std::string> GetRevertReason(const context::Context& ctx, const celo::Hash& txHash,
                                              const hexutil::BigInt& blockNumber) const;

 private:
  friend errors::Result<std::shared_ptr<Chain>> New(ChainOpts opts);
  Chain() = default;

  std::shared_ptr<const orvane::Provider> provider;
  logg::LoggerPtr logg;
};

// Makes the provider for the endpoint and network; contacts no node.
errors::Result<std::shared_ptr<Chain>> New(ChainOpts opts);

}  // namespace tavrin::chain
