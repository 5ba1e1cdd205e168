// The tavrin executable against a real development node: a transaction that
// reverts with a reason is mined, and the command logs it and records its block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/hexutil/hexutil.hpp"
#include "tests/devnode/devnode.hpp"
#include "tests/service/proc.hpp"

namespace tavrin::servicetest {
namespace {

// Runs the command from config file to shutdown against a live node that the fixture starts for
// the test. Hand-assembled EVM code gives a contract that reverts on every call. One transaction
// deploys it and a second calls it, each mined explicitly before its receipt is read. The second
// receipt supplies the hash and block number that the process's log, and after its exit its block
// store, must show.
const std::string kReason = "nope always";

// A 32-byte big-endian ABI word: the lowest byte of v lands at index 31, so 32 becomes 31 zero
// bytes and then 0x20.
hexutil::Bytes word(uint64_t v) {
  hexutil::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// PUSH1 size, PUSH1 offset, PUSH1 0, CODECOPY, PUSH1 size, PUSH1 0, REVERT|RETURN, then the blob.
hexutil::Bytes copyOut(const hexutil::Bytes& blob, uint8_t finalOp) {
  // PUSH1 carries one byte, so blob may hold at most 255 bytes. The 12 in the code is the length
  // of this prologue, hence the offset where the blob starts.
  auto n = static_cast<uint8_t>(blob.size());
  hexutil::Bytes code = {0x60, n, 0x60, 12, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, finalOp};
  code.reserve(code.size() + blob.size());  // GCC 12 misreads a growing insert here as out of bounds
  code.insert(code.end(), blob.begin(), blob.end());
  return code;
}

// Creation code of a contract whose every call reverts with Error(reason).
hexutil::Bytes revertingContract(const std::string& reason) {
  hexutil::Bytes data = {0x08, 0xc3, 0x79, 0xa0};
  auto append = [&](const hexutil::Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
  // Offset of the string, counted from the end of the four selector bytes; its length and padded
  // text follow.
  append(word(32));
  append(word(reason.size()));
  hexutil::Bytes text(reason.begin(), reason.end());
  // Rounds up to whole words: 11 characters give 42 / 32 * 32 = 32 bytes, making data 4 + 32 + 32
  // + 32 = 100 bytes.
  text.resize((reason.size() + 31) / 32 * 32, 0);
  append(text);
  // The inner code, 112 bytes here, is what gets deployed and reverts with data; the outer code
  // runs once at creation and returns it.
  return copyOut(copyOut(data, 0xfd), 0xf3);
}

// Anything but a string gives "", so an absent receipt field fails the caller's comparison instead
// of throwing.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

class ServiceDevNode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tools = devnode::ToolsDir();
    if (tools.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "TAVRIN_DEVNODE_DIR is not set under CI";
      GTEST_SKIP() << "TAVRIN_DEVNODE_DIR is not set; scripts/test.sh installs the dev node";
    }
    auto [n, err] = devnode::Node::Start({.anvil = devnode::AnvilPath(tools)});
    ASSERT_FALSE(err) << err.Text();
    node = std::move(n);
    std::string tmpl = (fs::temp_directory_path() / "service_devnode.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // TearDown also runs after a skip or failure in SetUp, when node may be null and dir empty.
    if (node) {
      EXPECT_TRUE(node->Stop());
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
  boost::json::value rpc(const std::string& method, boost::json::array params) {
    auto [v, err] = devnode::Rpc(node->Url(), method, std::move(params));
    EXPECT_FALSE(err) << method << ": " << err.Text();
    return v;
  }
  boost::json::object sendAndMine(boost::json::object tx) {
    auto hash = rpc("eth_sendTransaction", {tx});
    if (!hash.is_string()) return {};
    EXPECT_FALSE(devnode::Mine(node->Url()));
    auto receipt = rpc("eth_getTransactionReceipt", {hash});
    return receipt.is_object() ? receipt.as_object() : boost::json::object{};
  }

  std::unique_ptr<devnode::Node> node;
  fs::path dir;
};

TEST_F(ServiceDevNode, LogsTheRevertedTransactionAndRecordsItsBlock) {
  std::string http = node->Url();
  ASSERT_EQ(http.rfind("http://", 0), 0u) << http;
  std::ofstream(dir / "config.toml") << "[chain]\nrpc_endpoint = \"" << http << "\"\nws_endpoint = \"ws://"
                                     << http.substr(7) << "\"\ntestnet = true\nstart_block = 1\n";
  Proc p(TAVRIN_EXE, dir, {"DEBUG=1"});
  // Subscribed first, since heads mined earlier would not be announced to it.
  ASSERT_TRUE(p.WaitFor("realtime syncer connected to ws endpoint")) << p.Text();

  auto accounts = rpc("eth_accounts", {});
  ASSERT_TRUE(accounts.is_array() && !accounts.as_array().empty());
  std::string from = str(accounts.as_array()[0]);
  auto deployed = sendAndMine({{"from", from}, {"data", hexutil::Encode(revertingContract(kReason))}});
  ASSERT_EQ(str(deployed["status"]), "0x1");
  // A fixed gas limit keeps the node from estimating, which would refuse a reverting call.
  auto failed =
      sendAndMine({{"from", from}, {"to", deployed["contractAddress"]}, {"gas", "0x186a0"}, {"data", "0x00ab"}});
  ASSERT_EQ(str(failed["status"]), "0x0");
  std::string txHash = str(failed["transactionHash"]);
  auto [number, nerr] = hexutil::DecodeUint64(str(failed["blockNumber"]));
  ASSERT_FALSE(nerr);

  // The deployment's block is logged too, so the record is matched by number.
  ASSERT_TRUE(p.WaitFor("successfully processed block", 1, "block=" + std::to_string(number))) << p.Text();
  auto reverted = testnode::withMsg(p.Lines(), "tx reverted");
  ASSERT_EQ(reverted.size(), 1u) << p.Text();
  EXPECT_TRUE(reverted[0].ends_with(" hash=" + txHash + " revert_reason=\"" + kReason + "\" input_data=00ab"))
      << reverted[0];

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Text();
  auto recorded = testnode::recordedBlocks((dir / "tavrin_blocks_db").string());
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), number), recorded.end()) << p.Text();
}

}  // namespace
}  // namespace tavrin::servicetest
