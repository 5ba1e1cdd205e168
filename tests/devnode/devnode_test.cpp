// End to end against a real development node: a contract that always reverts
// with a reason, a transaction to it mined with status 0, and the service's
// view of that block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/chain/chain.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "tests/devnode/devnode.hpp"

namespace tavrin::devnode {
namespace {

const std::string kReason = "nope: \"always\" reverts";

hexutil::Bytes word(uint64_t v) {
  hexutil::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// Runtime code that reverts with the ABI encoding of Error(reason), and the
// creation code that returns it. Both copy a blob appended to themselves:
//   PUSH1 size, PUSH1 offset, PUSH1 0, CODECOPY, PUSH1 size, PUSH1 0, REVERT|RETURN
hexutil::Bytes copyOut(const hexutil::Bytes& blob, uint8_t finalOp) {
  constexpr uint8_t kPrefix = 12;
  if (blob.size() > 0xff) throw std::invalid_argument("blob too long for PUSH1");
  auto n = static_cast<uint8_t>(blob.size());
  hexutil::Bytes code = {0x60, n, 0x60, kPrefix, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, finalOp};
  code.reserve(code.size() + blob.size());  // GCC 12 misreads a growing insert here as out of bounds
  code.insert(code.end(), blob.begin(), blob.end());
  return code;
}

hexutil::Bytes revertingContractInitCode(const std::string& reason) {
  hexutil::Bytes data = {0x08, 0xc3, 0x79, 0xa0};  // Error(string)
  auto append = [&](const hexutil::Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
  append(word(32));
  append(word(reason.size()));
  hexutil::Bytes text(reason.begin(), reason.end());
  text.resize((reason.size() + 31) / 32 * 32, 0);
  append(text);
  return copyOut(copyOut(data, 0xfd), 0xf3);
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

class DevNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = ToolsDir();
    if (dir.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "TAVRIN_DEVNODE_DIR is not set under CI";
      GTEST_SKIP() << "TAVRIN_DEVNODE_DIR is not set; scripts/test.sh installs the dev node";
    }
    auto [n, err] = Node::Start({.anvil = AnvilPath(dir)});
    ASSERT_FALSE(err) << err.Text();
    node_ = std::move(n);
  }
  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Stop()) << "dev node was not reaped";
    }
  }

  boost::json::value rpc(const std::string& method, boost::json::array params) {
    auto [v, err] = Rpc(node_->Url(), method, std::move(params));
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  // Sends a transaction, mines it alone in a block and returns its receipt.
  boost::json::object sendAndMine(boost::json::object tx) {
    auto hash = rpc("eth_sendTransaction", {tx});
    if (!hash.is_string()) return {};
    auto err = Mine(node_->Url());
    EXPECT_FALSE(err) << err.Text();
    auto receipt = rpc("eth_getTransactionReceipt", {hash});
    return receipt.is_object() ? receipt.as_object() : boost::json::object{};
  }

  std::unique_ptr<Node> node_;
};

TEST_F(DevNodeTest, ChainSeesTheRevertedTransactionAndItsReason) {
  auto accounts = rpc("eth_accounts", {});
  ASSERT_TRUE(accounts.is_array() && !accounts.as_array().empty());
  std::string from = str(accounts.as_array()[0]);

  auto deployed = sendAndMine(
      {{"from", from}, {"data", hexutil::Encode(revertingContractInitCode(kReason))}});
  ASSERT_EQ(str(deployed.at("status")), "0x1");
  std::string contract = str(deployed.at("contractAddress"));

  // A fixed gas limit keeps the node from estimating, which would refuse a reverting call.
  auto failed = sendAndMine({{"from", from}, {"to", contract}, {"gas", "0x186a0"}});
  ASSERT_EQ(str(failed.at("status")), "0x0");
  std::string txHash = str(failed.at("transactionHash"));
  auto [number, nerr] = hexutil::DecodeUint64(str(failed.at("blockNumber")));
  ASSERT_FALSE(nerr);

  auto [c, err] = chain::New({.RPCEndpoint = node_->Url(), .TestNet = true, .Logg = nullptr});
  ASSERT_FALSE(err) << err.Text();
  auto [block, berr] = c->GetBlock({}, number);
  ASSERT_FALSE(berr) << berr.Text();
  ASSERT_EQ(block.NumberU64(), number);
  ASSERT_EQ(block.Transactions().size(), 1u);
  EXPECT_EQ(block.Transactions()[0]->Hash().Hex(), txHash);

  auto [txs, terr] = c->GetTransactions({}, block);
  ASSERT_FALSE(terr) << terr.Text();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Hash().Hex(), txHash);
  ASSERT_TRUE(txs[0].To());
  EXPECT_EQ(txs[0].To()->Hex(), contract);
  EXPECT_EQ(txs[0].Gas(), 100000u);

  auto [receipts, rerr] = c->GetReceipts({}, block);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].TxHash.Hex(), txHash);
  EXPECT_EQ(receipts[0].Status, celo::ReceiptStatusFailed);

  auto [reason, serr] = c->GetRevertReason({}, receipts[0].TxHash, receipts[0].BlockNumber);
  EXPECT_FALSE(serr) << serr.Text();
  EXPECT_EQ(reason, kReason);
}

}  // namespace
}  // namespace tavrin::devnode
