#include <string_view>

#include "orvane/provider.hpp"
#include "vexil/module/eth/call.hpp"
#include "vexil/module/eth/tx.hpp"

namespace tavrin::orvane {

namespace detail {

ParsedError parseError(const errors::Error& err) {
  constexpr std::string_view executionRevertMsg = "vexil: call failed: execution reverted: ";
  std::string text = err.Text();
  if (text.find(executionRevertMsg) == std::string::npos) return {false, {}};
  if (text.starts_with(executionRevertMsg)) text.erase(0, executionRevertMsg.size());
  return {true, std::move(text)};
}

}  // namespace detail

errors::Result<std::string> Provider::SimulateRevertedTx(const context::Context& ctx, const celo::Hash& txHash,
                                                         const std::optional<hexutil::BigInt>& blockNumber) const {
  celo::Transaction tx;
  hexutil::Bytes ret;

  if (auto err = Client->CallCtx(ctx, {eth::Tx(txHash)->Returns(tx)})) return {{}, err};

  auto [sent, err] = celo::AsMessage(tx, *Signer);
  if (err) return {{}, err};

  // Only what the node needs to run the call again; nonce, fee caps and the
  // access list stay out so the call object carries just these members.
  auto msg = std::make_shared<vexiltypes::Message>();
  msg->From = sent.From;
  msg->To = tx.To();
  msg->Input = tx.Data();
  msg->Gas = tx.Gas();
  msg->GasPrice = tx.GasPrice();
  msg->Value = tx.Value();

  auto callErr = Client->CallCtx(ctx, {eth::Call(std::move(msg), blockNumber)->Returns(ret)});
  if (!callErr) return {{}, {}};
  auto parsed = detail::parseError(callErr);
  if (parsed.revert) return {std::move(parsed.reason), {}};
  return {{}, callErr};
}

}  // namespace tavrin::orvane
