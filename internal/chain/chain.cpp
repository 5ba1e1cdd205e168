/*
 * Fetches blocks and their per-transaction data by building typed calls, tying each to a result
 * slot and running them through the provider's client. New chooses the chain id and builds the
 * provider that the other methods read. Transactions and receipts share fetchPerTx and differ only
 * in the call factory they pass; revert reasons are left to the provider.
 */
#include "internal/chain/chain.hpp"

#include "vexil/module/eth/block.hpp"
#include "vexil/module/eth/tx.hpp"

namespace tavrin::chain {

namespace {

// One call per transaction of the block, each bound to element i of out.
template <typename T, typename MakeFactory>
errors::Result<std::vector<T>> fetchPerTx(const vexil::Client& client, const context::Context& ctx,
                                          const celo::Block& block, MakeFactory make) {
  const auto& txs = block.Transactions();
  std::vector<T> out(txs.size());  // sized once: the callers hold element addresses
  std::vector<vexiltypes::RPCCallerPtr> calls;
  calls.reserve(txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    // A null entry ends the fetch before anything is sent.
    if (!txs[i]) return {{}, errors::Errorf("block {} has no transaction at index {}", block.NumberU64(), i)};
    calls.push_back(make(txs[i]->Hash())->Returns(out[i]));
  }
  // One failed call discards the whole list, so a caller never sees slots that were left unfilled.
  if (auto err = client.CallCtx(ctx, calls)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

errors::Result<std::shared_ptr<Chain>> New(ChainOpts opts) {
  int64_t chainId = opts.TestNet ? orvane::TestnetChainId : orvane::MainnetChainId;
  auto [p, err] = orvane::NewProvider({.ChainId = chainId, .RpcEndpoint = opts.RPCEndpoint});
  if (err) return {nullptr, err};
  // The constructor is private and New is its friend; std::make_shared could not reach it.
  std::shared_ptr<Chain> c(new Chain());
  c->provider = std::move(p);
  c->logg = std::move(opts.Logg);
  return {std::move(c), {}};
}

errors::Result<celo::Block> Chain::GetBlock(const context::Context& ctx, uint64_t blockNumber) const {
  celo::Block block;
  // The call writes into the local block, which therefore must stay in place until CallCtx returns
  // and is moved out only afterwards.
  auto blockCall = eth::BlockByNumber(hexutil::BigInt(blockNumber))->Returns(block);
  auto err = provider->Client->CallCtx(ctx, {blockCall});
  // The block is returned even when err is set, so callers must test err before using it.
  return {std::move(block), err};
}

errors::Result<std::vector<celo::Transaction>> Chain::GetTransactions(const context::Context& ctx,
                                                                      const celo::Block& block) const {
  return fetchPerTx<celo::Transaction>(*provider->Client, ctx, block, eth::Tx);
}

errors::Result<std::vector<celo::Receipt>> Chain::GetReceipts(const context::Context& ctx,
                                                              const celo::Block& block) const {
  return fetchPerTx<celo::Receipt>(*provider->Client, ctx, block, eth::TxReceipt);
}

errors::Result<std::string> Chain::GetRevertReason(const context::Context& ctx, const celo::Hash& txHash,
                                                   const hexutil::BigInt& blockNumber) const {
  return provider->SimulateRevertedTx(ctx, txHash, blockNumber);
}

}  // namespace tavrin::chain
