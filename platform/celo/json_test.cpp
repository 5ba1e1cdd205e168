// Decoding of what a node sends, and what it does with bad input.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/celo/celo.hpp"
#include "platform/jsonparse/parsers.hpp"

namespace tavrin::celo {
namespace {

namespace bj = boost::json;

// One node object of each kind, taken from the signed vectors.
const char* kLegacy = R"({"type":"0x0","chainId":"0xaef3","nonce":"0x378","gasPrice":"0x2fd66d73000","gas":"0x17be8","to":"0x0000000000400040000000000000004000003800","value":"0xf565f800","input":"0x4000000000000000000000000000000000000040000000000000000000000000000000400000003900000000004000400000000040004000000040000000000040","v":"0x15e0a","r":"0x4eea615d62d6a2b6455fa3f523d206873cc4587da1a3fbc81ffd951e61eb8ce0","s":"0x7b5a5c1986d2bb4d51c3028296320529e536e3cf434d0ec949029a83c942209c","hash":"0xa70e7204a485c7c2c2adb745fd9b27efac01739f95c313c769227f1cd8de6d30","from":"0x4a9e9ed0093a3a806ff007d8ba07afc1f7c366fb"})";
// The Celo members are spelled out, two as null and gatewayFee as zero, because LegacyShape drops
// and sets them one by one. There is no chainId member; the id sits in v alone: 0x15e0a = 89610 =
// 2 * 44787 + 36.
const char* kCeloLegacy = R"({"type":"0x0","nonce":"0x80","gasPrice":"0x9ff2d79a00","gas":"0xea60","feeCurrency":null,"gatewayFeeRecipient":null,"gatewayFee":"0x0","to":"0x0040000000000000000000000000000000000000","value":"0x4b274040","input":"0x00","ethCompatible":false,"v":"0x15e0a","r":"0xa4d90d8aad95938db66d97a59786e1e2a215807f24e70fb9860396ab103b7c54","s":"0x60e58fa1a91bb76a75d8294a5c7325eb7681a9ec19a2b9221e16ffad9aa7562b"})";
const char* kAccessList = R"({"type":"0x1","chainId":"0xaef3","nonce":"0x1e0","gasPrice":"0x3932e8f6000","gas":"0xc350","to":"0x0000004000000000000000004000000000000000","value":"0x0","input":"0x","accessList":[{"address":"0x0000004000004000380000000000000000400000","storageKeys":["0x0000400000004000004080800000000000400000000000000000000000000000"]}],"v":"0x0","yParity":"0x0","r":"0x4b56aa3ba66e7566afcea8b836a5e92b87deaac959c39e24db225a41995ecc07","s":"0x3ff13d8481d48902afaa7b5988902deb7596f39fc24cc2e89f50795a3f2faaf7"})";
// The base of most edits below. Its gasPrice, 0x5d21dba20, differs from its maxFeePerGas,
// 0x399feefec07, so a test can tell which of the two an accessor returns. It has no "hash" member;
// tests of kinds that need one add it.
const char* kDynamic = R"({"type":"0x2","chainId":"0xaef3","nonce":"0x2b8","gas":"0x15f90","maxFeePerGas":"0x399feefec07","maxPriorityFeePerGas":"0x20","gasPrice":"0x5d21dba20","value":"0x836e0400","input":"0x","accessList":[{"address":"0x0000000000400040000000000000000000000000","storageKeys":["0x0000000000000000000000400000000000000000000000000000000000000000"]}],"v":"0x1","yParity":"0x1","r":"0x334fe2f24d6973f6225aaeccc7b1e88faceca559c935d8d92f0f60780bfabac6","s":"0x4f394d7abb13c4e02ed0e1a70e4878e767b9fbdbd479ed89c58d20d015928cd","to":"0x0000000000000000000000004000000000000000"})";
const char* kCip42 = R"({"type":"0x7c","chainId":"0xaef3","nonce":"0x78","gas":"0x15f90","maxFeePerGas":"0xbd5859e000","maxPriorityFeePerGas":"0x88","feeCurrency":"0x0000000000400000000000000000000000400000","gatewayFeeRecipient":null,"gatewayFee":"0x0","to":"0x0038000000000000000000408000000000000000","value":"0xdd0a2200","input":"0x000000004000400040000000408000000000004000000000000000000000000000","accessList":[],"v":"0x0","yParity":"0x0","r":"0xbbc128e7d7bbd913e6f2d38eb411a2e6b9a3cc87efaeeee486319eeb0ac86377","s":"0x554122aa638dd3dbfe4e64b3cbb5d710ca37e6115143873ecbf4910cc7f6d796"})";
const char* kCip64 = R"({"type":"0x7b","chainId":"0xaef3","nonce":"0x120","gas":"0x15f90","maxFeePerGas":"0x1b6caff5a00","maxPriorityFeePerGas":"0x168","to":"0x0000000000004000000040000000004000000000","value":"0x0","input":"0x","accessList":[],"feeCurrency":"0x0040000000000000000000000000000000000000","v":"0x0","yParity":"0x0","r":"0x651a7f36b310ad524b2ff4a968ca43fdad6043f7e20e16172b15b65828fd6506","s":"0x497084ef5af2e9e174823b25d065dd8cca31d3fa5dd4277e7d9e24b0f234b586"})";

// Builds a variant of a fixture. Names in `drop` go first and `set` is applied after, so a name in
// both ends up set. Each value in `set` is itself JSON text: "\"0x2\"" gives a string, "null" a
// null, "12" a number. The result is serialized anew, so neither spacing nor member order of the
// fixture can be relied on.
std::string edit(const std::string& base, std::initializer_list<std::pair<const char*, const char*>> set,
                 std::initializer_list<const char*> drop = {}) {
  // Boost.JSON throws on text it cannot parse, so a broken fixture or a broken value in `set`
  // fails the test here instead of passing for a decoder error.
  bj::object o = bj::parse(base).as_object();
  for (auto* k : drop) o.erase(k);
  for (auto& [k, v] : set) o[k] = bj::parse(v);
  return bj::serialize(o);
}

// For input that is expected to decode. It uses EXPECT and not ASSERT because gtest's fatal
// assertions need a function returning void; after a failure the caller goes on with whatever
// value came back beside the error.
Transaction mustDecode(std::string_view json) {
  auto [tx, err] = DecodeTransaction(json);
  EXPECT_FALSE(err) << err.Text();
  return tx;
}

// Takes the required members of each kind away, one at a time, in three ways: dropped, set to
// null, and renamed. The whole error text is compared, so the member that is named matters as much
// as the refusal.
TEST(DecodeTransaction, MissingRequiredMemberNamed) {
  struct Kind {
    const char* json;
    std::vector<const char*> required;
  };
  // The legacy rows leave out chainId although kLegacy carries it, and the typed rows leave out
  // "v" because yParity can stand in for it. "to" is in no row: without it the transaction is a
  // contract creation.
  const std::vector<Kind> kinds = {
      {kLegacy, {"nonce", "gasPrice", "gas", "value", "input", "v", "r", "s"}},
      {kCeloLegacy, {"nonce", "gasPrice", "gas", "value", "input", "v", "r", "s"}},
      {kAccessList, {"chainId", "nonce", "gasPrice", "gas", "value", "input", "accessList", "r", "s"}},
      {kDynamic, {"chainId", "nonce", "maxPriorityFeePerGas", "maxFeePerGas", "gas", "value", "input", "accessList", "r", "s"}},
      {kCip42, {"chainId", "nonce", "maxPriorityFeePerGas", "maxFeePerGas", "gas", "value", "input", "accessList", "r", "s"}},
      {kCip64, {"chainId", "nonce", "maxPriorityFeePerGas", "maxFeePerGas", "gas", "value", "input", "accessList", "r", "s"}},
  };
  for (const auto& k : kinds) {
    for (const char* member : k.required) {
      // The first 14 characters are enough to show the kind: for kCip42 they are {"type":"0x7c" up
      // to the closing quote.
      SCOPED_TRACE(std::string(k.json).substr(0, 14) + " without " + member);
      std::string want = fmt::format("missing required field \"{}\" in transaction", member);
      // Absent and null are the same.
      for (const auto& json : {edit(k.json, {}, {member}), edit(k.json, {{member, "null"}})}) {
        auto [tx, err] = DecodeTransaction(json);
        EXPECT_EQ(err.Text(), want);
      }
      // A name that differs in any one place is another member.
      for (size_t at = 0; member[at]; ++at) {
        std::string other = member;
        other[at] = char(other[at] ^ 0x01);
        bj::object o = bj::parse(k.json).as_object();
        // A copy, taken before the erase destroys the stored value.
        bj::value v = o[member];
        o.erase(member);
        o[other] = v;
        EXPECT_EQ(DecodeTransaction(bj::serialize(o)).err.Text(), want) << other;
      }
    }
  }
  // Typed kinds need v or yParity, either will do.
  EXPECT_EQ(DecodeTransaction(edit(kDynamic, {}, {"v", "yParity"})).err.Text(),
            "missing required field \"v\" in transaction");
  // Both members say 1 in the fixture, so dropping either must give the same signature values and
  // with them the same hash.
  EXPECT_EQ(mustDecode(edit(kDynamic, {}, {"v"})).Hash(), mustDecode(kDynamic).Hash());
  EXPECT_EQ(mustDecode(edit(kDynamic, {}, {"yParity"})).Hash(), mustDecode(kDynamic).Hash());
}

// Replaces one member of a good transaction with a bad value. Every case must give an "invalid
// field" error; where a hexutil cause is listed, it must also still be found through the wrapping.
TEST(DecodeTransaction, MalformedMembers) {
  struct Case {
    const char* base;
    const char* member;
    const char* value;
    errors::Error cause;  // empty: check the text only
  };
  // 2^256, the smallest number that needs 257 bits: a 1 followed by 64 zero digits. The string is
  // a named local because the cases keep only its c_str() pointer, and so it has to outlive them.
  const std::string big257 = "\"0x1" + std::string(64, '0') + "\"";
  // 1001 digits, an odd count, so the last byte has only half its digits.
  const std::string overlongInput = "\"0x" + std::string(1001, 'a') + "\"";
  // The values sit just past a limit or have the wrong form: 0x10000000000000000 is 2^64, one more
  // than a uint64 holds; the "to" value has 32 digits, 16 bytes where an address has 20; 5, {} and
  // [] are JSON of another type than the hex string expected. The access list rows break the list,
  // an entry, each of an entry's two members, and a single key.
  const std::vector<Case> cases = {
      {kLegacy, "nonce", "\"0x10000000000000000\"", hexutil::ErrUint64Range},
      {kLegacy, "gas", "\"0x\"", hexutil::ErrEmptyNumber},
      {kLegacy, "value", big257.c_str(), hexutil::ErrBig256Range},
      {kLegacy, "gasPrice", "\"12\"", hexutil::ErrMissingPrefix},
      {kLegacy, "r", "\"0xzz\"", hexutil::ErrSyntax},
      {kLegacy, "input", overlongInput.c_str(), hexutil::ErrOddLength},
      {kLegacy, "to", "\"0x00400040000000000000004000003800\"", {}},
      {kLegacy, "nonce", "5", {}},
      {kLegacy, "value", "{}", {}},
      {kCeloLegacy, "feeCurrency", "\"0x12\"", {}},
      {kCeloLegacy, "ethCompatible", "\"false\"", {}},
      {kCip42, "gatewayFee", "\"0x-1\"", hexutil::ErrSyntax},
      {kDynamic, "maxFeePerGas", big257.c_str(), hexutil::ErrBig256Range},
      {kDynamic, "chainId", "[]", {}},
      {kDynamic, "accessList", "{}", {}},
      {kDynamic, "accessList", "[\"0x00\"]", {}},
      {kDynamic, "accessList", R"([{"address":"0x0000000000400040000000000000000000000000"}])", {}},
      {kDynamic, "accessList", R"([{"storageKeys":[]}])", {}},
      {kDynamic, "accessList", R"([{"address":"0x0000000000400040000000000000000000000000","storageKeys":["0x01"]}])", {}},
      {kDynamic, "accessList", R"([{"address":"0x0000000000400040000000000000000000000000","storageKeys":[1]}])", {}},
      {kDynamic, "yParity", "\"0x0\"", {}},  // v says 1
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the overlong input would otherwise fill the trace with a
    // thousand digits.
    SCOPED_TRACE(fmt::format("{} = {}", c.member, std::string_view(c.value).substr(0, 40)));
    auto [tx, err] = DecodeTransaction(edit(c.base, {{c.member, c.value}}));
    // Fatal, since the checks below read the error's text and cause.
    ASSERT_TRUE(err);
    std::string text = err.Text();
    // The text is checked by its parts, as the cause at its end differs from case to case.
    EXPECT_NE(text.find("invalid field \""), std::string::npos) << text;
    EXPECT_NE(text.find(" in transaction"), std::string::npos) << text;
    if (c.cause) {
      EXPECT_TRUE(errors::Is(err, c.cause)) << text;
    }
  }
}

TEST(DecodeTransaction, UnknownKindsRefused) {
  // Most of these lie next to a kind that decodes: 0x7a is just below 0x7b, and 0x7f just above
  // 0x7e. 0x100 does not fit in a byte; cut down to one it would be 0x00 and pass for a legacy
  // transaction.
  for (const char* type : {"\"0x5\"", "\"0x7a\"", "\"0x7f\"", "\"0xff\"", "\"0x100\""}) {
    SCOPED_TRACE(type);
    // The hash is supplied so that its absence cannot be the reason for the refusal; the kind
    // itself has to be.
    auto [tx, err] = DecodeTransaction(edit(kDynamic, {{"type", type}, {"hash", "\"0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb\""}}));
    EXPECT_TRUE(errors::Is(err, ErrTxTypeNotSupported)) << err.Text();
  }
  // A type that is not a number at all is a syntax error, kept apart from a well-formed kind that
  // is not supported.
  EXPECT_TRUE(errors::Is(DecodeTransaction(edit(kDynamic, {{"type", "\"0xzz\""}})).err, hexutil::ErrSyntax));
}

// A block of a Celo network may hold kinds that no signer here handles (every
// block of an OP-stack chain starts with a deposit): they decode, carrying the
// node's hash, so that the block around them still decodes.
const char* kDeposit = R"({"type":"0x7e","sourceHash":"0x1a5f0b3d40cb4ba8e0fd0ab1cf4bb1fb51ab03d7e9b7d1bb51bd8d34e82e1d5b","from":"0xdeaddeaddeaddeaddeaddeaddeaddeaddead0001","to":"0x4200000000000000000000000000000000000015","mint":"0x0","value":"0x0","gas":"0xf4240","isSystemTx":false,"input":"0x440a5e20000008dd","nonce":"0x12","gasPrice":"0x0","v":"0x0","r":"0x0","s":"0x0","hash":"0x9e6b7a8d4bc2a1e94ec6d7a2c1f0b6f9dd2f2e1a4b3c6d5e8f7a0b1c2d3e4f50","blockNumber":"0x1b2c3d","transactionIndex":"0x0"})";

// Follows the carried kinds from decoding to use: the common members and the node's hash can be
// read, while encoding gives nothing and a signer refuses to name a sender. Lists are covered too,
// because a block mixes these kinds with signed ones.
TEST(DecodeTransaction, KindsCarriedWithTheNodesHash) {
  Transaction dep = mustDecode(kDeposit);
  EXPECT_EQ(dep.Type(), DepositTxType);
  EXPECT_EQ(dep.Hash().Hex(), "0x9e6b7a8d4bc2a1e94ec6d7a2c1f0b6f9dd2f2e1a4b3c6d5e8f7a0b1c2d3e4f50");
  EXPECT_EQ(dep.Nonce(), 0x12u);
  EXPECT_EQ(dep.Gas(), 0xf4240u);
  EXPECT_EQ(dep.To()->Hex(), "0x4200000000000000000000000000000000000015");
  EXPECT_EQ(dep.Data().size(), 8u);
  // Empty bytes mean that there is no encoding for this kind. A caller that sends or hashes the
  // result has to check for that.
  EXPECT_TRUE(dep.MarshalBinary().empty());
  EXPECT_TRUE(errors::Is(NewLondonSigner(42220)->Sender(dep).err, ErrTxTypeNotSupported));

  // kDynamic with another type and a hash added. The hash has to come from the node's member,
  // since this kind is not encoded here.
  Transaction blob = mustDecode(edit(kDynamic, {{"type", "\"0x3\""}, {"hash", "\"0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb\""}}));
  EXPECT_EQ(blob.Type(), BlobTxType);
  EXPECT_EQ(blob.GasPrice(), BigInt(0x399feefec07));  // fee cap, as the other dynamic-fee kinds
  EXPECT_EQ(blob.AccessList().size(), 1u);
  EXPECT_TRUE(errors::Is(NewLondonSigner(44787)->Sender(blob).err, ErrTxTypeNotSupported));

  // Without the node's hash there is nothing to stand for it.
  for (const char* type : {"\"0x3\"", "\"0x4\"", "\"0x7e\""}) {
    // The deposit fixture has no chainId, maxFeePerGas or accessList, so for 0x3 and 0x4 this also
    // pins down that the hash is what gets reported.
    EXPECT_EQ(DecodeTransaction(edit(kDeposit, {{"type", type}}, {"hash"})).err.Text(),
              "missing required field \"hash\" in transaction");
    // Two bytes where a hash has 32: a short hash is refused, not padded.
    EXPECT_TRUE(DecodeTransaction(edit(kDeposit, {{"type", type}, {"hash", "\"0x9e6b\""}})).err);
  }
  // Carrying a kind does not loosen the checks on its common members; a malformed gas still fails.
  EXPECT_TRUE(DecodeTransaction(edit(kDeposit, {{"gas", "\"0xzz\""}})).err);

  // The parser owns the parsed document, and `list` only points into it, so the parser has to live
  // until DecodeTransactions has returned.
  simdjson::dom::parser p;
  simdjson::dom::element list = p.parse(std::string("[") + kDeposit + "," + kDynamic + "]");
  auto [txs, err] = DecodeTransactions(list);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0]->Hash(), dep.Hash());
  // Zero agrees with the empty MarshalBinary above: there are no encoded bytes to count.
  EXPECT_EQ(txs[0]->Size(), 0u);
  EXPECT_EQ(txs[1]->Hash(), mustDecode(kDynamic).Hash());
  // One kept from a block's list outlives the list.
  TxPtr kept = txs[1];
  // Lets go of the list's own references. `kept` must hold its transaction alone from here on, and
  // both the hash and the size must still match a fresh decode.
  txs.clear();
  EXPECT_EQ(kept->Hash(), mustDecode(kDynamic).Hash());
  EXPECT_EQ(kept->Size(), mustDecode(kDynamic).Size());
}

// Texts that hold no transaction: empty, another JSON type, cut short, followed by more content,
// nested too deep, or not valid UTF-8. Each must come back as an error, without a crash or an
// exception; the wording is left open.
TEST(DecodeTransaction, NotATransaction) {
  // 100000 open brackets, far past simdjson's default depth limit of 1024. Code that recursed once
  // per level without a limit could run out of stack on it.
  std::string deep(100000, '[');
  std::string tx = kDynamic;
  const std::vector<std::string> inputs = {
      "",
      "null",
      "[]",
      "\"0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb\"",
      "42",
      tx.substr(0, tx.size() / 2),  // truncated
      tx.substr(0, tx.size() - 1),
      tx + " {}",                   // trailing content
      "{\"nonce\":" + deep,
      deep,
      "{\"type\":\"0x2\",\"nonce\":\"\xff\xfe\"}",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    auto [t, err] = DecodeTransaction(in);
    EXPECT_TRUE(err);
  }
}

TEST(DecodeTransaction, LargeTexts) {
  // Past the size whose buffers a thread keeps: same result, and a small text after it still works.
  const std::string input = "\"0x" + std::string(3 << 20, 'a') + "\"";
  // 3 << 20 digits are 3145728 characters and decode to 1572864 bytes, half as many.
  Transaction big = mustDecode(edit(kDynamic, {{"input", input.c_str()}}));
  EXPECT_EQ(big.Data().size(), size_t(3 << 20) / 2);
  // The failing path with a large text: "r" is a JSON number here, so decoding ends in an error
  // while the large buffers are in use. The small decode that follows shows that the thread's
  // parser still works after it.
  EXPECT_TRUE(DecodeTransaction(edit(kDynamic, {{"input", input.c_str()}, {"r", "1"}})).err);
  EXPECT_EQ(mustDecode(kDynamic).Nonce(), 0x2b8u);
}

TEST(DecodeTransaction, UnknownMembersIgnoredAndFormsTolerated) {
  Transaction base = mustDecode(kDynamic);
  // "0xabc" is no valid block hash and gasPrice is a bare number, yet neither may cause an error,
  // because this kind does not read those members. An unchanged hash shows that they did not leak
  // into the transaction.
  Transaction extra = mustDecode(edit(kDynamic, {{"blockHash", "\"0xabc\""},
                                                 {"somethingNew", R"({"deep":[1,2,{"x":null}]})"},
                                                 {"gasPrice", "12"}}));  // informational on this kind
  EXPECT_EQ(extra.Hash(), base.Hash());
  // A leading zero, upper-case digits and a 0X prefix are accepted. The hash comes out the same
  // because it depends on the decoded numbers, not on how they were spelled: 0x02B8 and 0x2b8 are
  // both 696.
  Transaction upper = mustDecode(edit(kDynamic, {{"nonce", "\"0x02B8\""}, {"r", "\"0X334FE2F24D6973F6225AAECCC7B1E88FACECA559C935D8D92F0F60780BFABAC6\""}}));
  EXPECT_EQ(upper.Hash(), base.Hash());
  EXPECT_EQ(upper.Nonce(), 0x2b8u);
}

// Checks what each accessor gives when a kind has no member of its own for it, such as the fee cap
// of a legacy transaction or the access list of one that cannot have any.
TEST(DecodeTransaction, AccessorsByKind) {
  Transaction legacy = mustDecode(kLegacy);
  EXPECT_EQ(legacy.Type(), LegacyTxType);
  EXPECT_TRUE(legacy.EthCompatible());
  // Follows from v: 0x15e0a is 89610, and (89610 - 35) / 2 rounds down to 44787, the chain id
  // expected next. An unprotected signature has 27 or 28 there.
  EXPECT_TRUE(legacy.Protected());
  EXPECT_EQ(legacy.ChainId(), 44787);
  EXPECT_EQ(legacy.GasPrice(), BigInt(0x2fd66d73000));
  // A legacy transaction has one price, which serves as both cap and tip.
  EXPECT_EQ(legacy.GasFeeCap(), legacy.GasPrice());
  EXPECT_EQ(legacy.GasTipCap(), legacy.GasPrice());
  EXPECT_EQ(legacy.Gas(), 0x17be8u);
  EXPECT_EQ(legacy.Nonce(), 0x378u);
  EXPECT_EQ(legacy.Value(), BigInt(0xf565f800));
  EXPECT_EQ(legacy.To()->Hex(), "0x0000000000400040000000000000004000003800");
  EXPECT_EQ(legacy.Data().size(), 65u);
  // V is kept as sent, with the chain id folded in, and is not reduced to a parity of 0 or 1.
  EXPECT_EQ(legacy.RawSignatureValues().V, BigInt(0x15e0a));
  EXPECT_TRUE(legacy.AccessList().empty());

  Transaction celo = mustDecode(kCeloLegacy);
  EXPECT_FALSE(celo.EthCompatible());
  // A null feeCurrency reads as unset, while the gateway fee is given as "0x0" and reads as zero.
  EXPECT_FALSE(celo.FeeCurrency());
  EXPECT_EQ(celo.GatewayFee(), 0);

  Transaction al = mustDecode(kAccessList);
  ASSERT_EQ(al.AccessList().size(), 1u);
  EXPECT_EQ(al.AccessList()[0].address.Hex(), "0x0000004000004000380000000000000000400000");
  EXPECT_EQ(al.AccessList()[0].storageKeys.size(), 1u);
  EXPECT_EQ(al.GasTipCap(), BigInt(0x3932e8f6000));
  EXPECT_TRUE(al.Data().empty());

  // Dynamic-fee kinds report the fee cap as gas price, not the node's effective price.
  for (const char* json : {kDynamic, kCip42, kCip64}) {
    Transaction tx = mustDecode(json);
    EXPECT_EQ(tx.GasPrice(), tx.GasFeeCap());
    // Guards against the tip being filled from the cap, as it is for the kinds with a single
    // price.
    EXPECT_NE(tx.GasTipCap(), tx.GasFeeCap());
    EXPECT_EQ(tx.ChainId(), 44787);
  }
  EXPECT_EQ(mustDecode(kDynamic).GasFeeCap(), BigInt(0x399feefec07));
  EXPECT_EQ(mustDecode(kDynamic).GasTipCap(), BigInt(0x20));
  EXPECT_EQ(mustDecode(kCip42).FeeCurrency()->Hex(), "0x0000000000400000000000000000000000400000");
  EXPECT_EQ(mustDecode(kCip64).FeeCurrency()->Hex(), "0x0040000000000000000000000000000000000000");

  // A null recipient is a contract creation.
  Transaction create = mustDecode(edit(kDynamic, {{"to", "null"}}));
  EXPECT_FALSE(create.To());
  // The recipient is part of what is hashed, so a creation cannot share the hash of a call. The
  // next check shows that a null "to" and an absent one give the same transaction.
  EXPECT_NE(create.Hash(), mustDecode(kDynamic).Hash());
  EXPECT_EQ(mustDecode(edit(kDynamic, {}, {"to"})).Hash(), create.Hash());
}

// Pins down how a legacy object is sorted into the Ethereum or the Celo shape. The choice matters
// beyond the flag, because the shape decides which fields are hashed.
TEST(DecodeTransaction, LegacyShape) {
  const Hash celo = mustDecode(kCeloLegacy).Hash();
  struct Case {
    std::string json;
    bool ethCompatible;
  };
  // In the third case the two members that are left, feeCurrency and gatewayFeeRecipient, are both
  // null, so nothing marks the Celo shape. The fourth sets feeCurrency to an address, and that one
  // member is enough.
  const std::vector<Case> cases = {
      {kCeloLegacy, false},
      // Without the flag, any Celo member there makes it the Celo shape...
      {edit(kCeloLegacy, {}, {"ethCompatible"}), false},
      {edit(kCeloLegacy, {}, {"ethCompatible", "gatewayFee"}), true},  // ...null ones do not count
      {edit(kCeloLegacy, {{"feeCurrency", "\"0x0040000000000000000000000000000000000000\""}},
            {"ethCompatible", "gatewayFee"}),
       false},
      // The flag decides when it is there.
      {edit(kCeloLegacy, {{"ethCompatible", "true"}}), true},
      {edit(kLegacy, {{"ethCompatible", "false"}}), false},
      {kLegacy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Transaction tx = mustDecode(c.json);
    EXPECT_EQ(tx.EthCompatible(), c.ethCompatible);
  }
  // A shape that was inferred must hash like one that was flagged. With the flag turned to true
  // the same members give another hash, so a wrong guess would yield a wrong transaction id.
  EXPECT_EQ(mustDecode(edit(kCeloLegacy, {}, {"ethCompatible"})).Hash(), celo);
  EXPECT_NE(mustDecode(edit(kCeloLegacy, {{"ethCompatible", "true"}})).Hash(), celo);
}

// ---- headers ----

const std::string kCeloHeader = std::string(R"({"parentHash":"0x1f68ac259155e2f38211ddad0f0a15394d55417b185a93923e2abe71bb7a4d6d","miner":"0x0000000000000000000000000000000000000000","stateRoot":"0x5e9a0a2e6c0c3c6c5d6b7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d","transactionsRoot":"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421","receiptsRoot":"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421","logsBloom":"0x)") + std::string(511, '0') + "1" +
                              R"(","number":"0x1a2b3c","gasUsed":"0x5208","timestamp":"0x5f5e100","extraData":"0xd983010000846765746889676f312e31352e3133856c696e7578","randomness":{"revealed":"0x00","committed":"0x00"},"epochSnarkData":null,"hash":"0xabcd","size":"0x25a","transactions":["0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb"]})";

TEST(DecodeHeader, CeloHeaderWithOnlyTheAlwaysPresentMembers) {
  // The fixture's "hash" is "0xabcd", too short for a hash. It does no harm, since the decoder
  // skips it together with "size", "randomness" and "transactions".
  auto [h, err] = DecodeHeader(kCeloHeader);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.ParentHash.Hex(), "0x1f68ac259155e2f38211ddad0f0a15394d55417b185a93923e2abe71bb7a4d6d");
  EXPECT_TRUE(h.Coinbase.IsZero());
  EXPECT_EQ(h.Number, 0x1a2b3c);
  EXPECT_EQ(h.NumberU64(), 0x1a2b3cu);
  EXPECT_EQ(h.GasUsed, 0x5208u);
  EXPECT_EQ(h.Time, 0x5f5e100u);
  // The bloom text is 511 zeros and a 1, which makes 512 digits or 256 bytes, so the only bit set
  // is in the last byte. A reversed or shifted decode would put it elsewhere.
  EXPECT_EQ(h.Bloom.bytes[255], 1);
  EXPECT_EQ(h.Extra.size(), 26u);
  // Optional members must stay unset and not turn into zeros, so that a caller can tell "not sent"
  // from "sent as zero".
  EXPECT_FALSE(h.UncleHash || h.Difficulty || h.GasLimit || h.MixDigest || h.Nonce || h.BaseFee ||
               h.WithdrawalsHash || h.BlobGasUsed || h.ExcessBlobGas || h.ParentBeaconRoot || h.RequestsHash);
}

TEST(DecodeHeader, OptionalMembers) {
  // 64 digits ending in 7, so byte 31 is 7 and the bytes before it are zero.
  const std::string h32 = "\"0x" + std::string(63, '0') + "7\"";
  std::string json = edit(kCeloHeader, {{"sha3Uncles", h32.c_str()},
                                        {"difficulty", "\"0x0\""},
                                        {"gasLimit", "\"0x1c9c380\""},
                                        {"mixHash", h32.c_str()},
                                        {"nonce", "\"0x0000000000000042\""},
                                        {"baseFeePerGas", "\"0x5d21dba00\""},
                                        {"withdrawalsRoot", h32.c_str()},
                                        {"blobGasUsed", "\"0x20000\""},
                                        {"excessBlobGas", "\"0x0\""},
                                        {"parentBeaconBlockRoot", h32.c_str()},
                                        {"requestsHash", h32.c_str()}});
  auto [h, err] = DecodeHeader(json);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.UncleHash->bytes[31], 7);
  // Zero, but present: the counterpart of the unset check in the test above.
  EXPECT_EQ(*h.Difficulty, 0);
  EXPECT_EQ(*h.GasLimit, 0x1c9c380u);
  // The header's nonce is a fixed field of 8 bytes, not a number, which is why its value is looked
  // for in the last byte.
  EXPECT_EQ(h.Nonce->bytes[7], 0x42);
  EXPECT_EQ(*h.BaseFee, BigInt(0x5d21dba00));
  EXPECT_EQ(*h.BlobGasUsed, 0x20000u);
  EXPECT_EQ(*h.ExcessBlobGas, 0u);
  EXPECT_TRUE(h.WithdrawalsHash && h.ParentBeaconRoot && h.RequestsHash && h.MixDigest);
}

TEST(DecodeHeader, MissingOrMalformedMembers) {
  for (const char* member : {"parentHash", "miner", "stateRoot", "transactionsRoot", "receiptsRoot", "logsBloom",
                             "number", "gasUsed", "timestamp", "extraData"}) {
    EXPECT_EQ(DecodeHeader(edit(kCeloHeader, {}, {member})).err.Text(),
              fmt::format("missing required field \"{}\" in header", member));
  }
  struct Case {
    const char* member;
    const char* value;
  };
  // 0x10000000000000000 is 2^64, so a block number beyond 64 bits is refused. The nonce "0x42"
  // would do as a quantity but is one byte where eight are needed, and "0x123" has an odd number
  // of digits.
  for (const auto& c : std::vector<Case>{{"number", "\"0x10000000000000000\""},
                                         {"number", "26"},
                                         {"logsBloom", "\"0x00\""},
                                         {"parentHash", "\"0x1f68\""},
                                         {"extraData", "\"0x123\""},
                                         {"baseFeePerGas", "\"0xg\""},
                                         {"gasLimit", "true"},
                                         {"nonce", "\"0x42\""}}) {
    SCOPED_TRACE(c.member);
    auto err = DecodeHeader(edit(kCeloHeader, {{c.member, c.value}})).err;
    // rfind with position 0 can match only at the start, so this is a prefix test. The cause after
    // the colon is left open.
    EXPECT_EQ(err.Text().rfind(fmt::format("invalid field \"{}\" in header: ", c.member), 0), 0u) << err.Text();
  }
  // Well-formed JSON that is not an object gets its own message, without a field name.
  EXPECT_EQ(DecodeHeader("[1,2]").err.Text(), "header is not a JSON object");
  EXPECT_TRUE(DecodeHeader(kCeloHeader.substr(0, 300)).err);
}

TEST(DecodeHeader, FromAnElementOfTheCallersDocument) {
  // A new-heads notification carries the header in params.result.
  std::string note =
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x1","result":)" + kCeloHeader + "}}";
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  ASSERT_FALSE(p.parse(note).get(doc));
  // value_unsafe takes the element without looking at the error of the two lookups. That is sound
  // only because the text built above is known to have both keys.
  auto [h, err] = DecodeHeader(doc["params"]["result"].value_unsafe());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.NumberU64(), 0x1a2b3cu);
}

// ---- transaction lists ----

TEST(DecodeTransactions, BlockAnswerLists) {
  simdjson::dom::parser p;
  // Each call parses with the same parser, which invalidates the element of the call before. Only
  // the decoded result leaves the lambda, so it must not point into the document.
  auto list = [&](const std::string& json) {
    simdjson::dom::element e = p.parse(json);
    return DecodeTransactions(e);
  };
  auto [txs, err] = list(std::string("[") + kDynamic + "," + kLegacy + "," + kCip64 + "]");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0]->Type(), DynamicFeeTxType);
  EXPECT_EQ(txs[1]->Type(), LegacyTxType);
  EXPECT_EQ(txs[2]->Type(), CeloDynamicFeeTxV2Type);
  EXPECT_TRUE(list("[]").value.empty());
  EXPECT_FALSE(list("[]").err);
  EXPECT_TRUE(list("null").value.empty());
  EXPECT_FALSE(list("null").err);

  auto hashes = list(R"(["0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb"])");
  // Errors in a list are prefixed with the position, counted from 0. One bad element fails the
  // whole call, even when, as in the next case, the element before it is good.
  EXPECT_EQ(hashes.err.Text(), "transaction 0: transaction is not a JSON object");
  auto second = list(std::string("[") + kDynamic + "," + edit(kLegacy, {}, {"r"}) + "]");
  EXPECT_EQ(second.err.Text(), "transaction 1: missing required field \"r\" in transaction");
  EXPECT_EQ(list("{}").err.Text(), "transaction list is not a JSON array");
}

// A block's array storage is kept for the next block, whichever thread lets
// it go: lists of every size in turn, decoded and dropped on several threads
// with a few kept beyond their list, must read back whole.
TEST(DecodeTransactions, ListsOfEverySizeOnSeveralThreads) {
  // The six kinds repeat through each list, so element i must have the hash want[i % 6]. A slot
  // left over from an earlier list or shifted by one shows up as a wrong hash, since neighbours
  // are of different kinds.
  const std::vector<const char*> kinds = {kDynamic, kLegacy, kCip64, kAccessList, kCip42, kCeloLegacy};
  std::vector<Hash> want;
  for (const char* k : kinds) want.push_back(mustDecode(k).Hash());
  auto text = [&](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + kinds[i % kinds.size()];
    return s + "]";
  };
  {
    // Longer than the room made up front: the list grows as it decodes.
    simdjson::dom::parser p;
    // Three elements past kMaxRoom force the list to grow. The full comparison below would catch
    // elements lost or damaged by that.
    simdjson::dom::element e = p.parse(text(jsonparse::kMaxRoom + 3));
    auto [txs, err] = DecodeTransactions(e);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(txs.size(), jsonparse::kMaxRoom + 3);
    for (size_t i = 0; i < txs.size(); ++i) ASSERT_EQ(txs[i]->Hash(), want[i % kinds.size()]) << i;
  }
  std::vector<std::thread> threads;
  // One counter per thread. The ints are separate objects, so the threads can write them without a
  // lock, and they are read only after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A simdjson parser must not be shared between threads that parse at the same time, so each
      // has its own.
      simdjson::dom::parser p;
      std::vector<TxPtr> kept;
      for (size_t round = 0; round < 60; ++round) {
        // Sizes run from 0 to 39 and wrap: thread 0 goes 0, 7, 14, 21, 28, 35, then 42 % 40 = 2.
        // The offset of 5 per thread keeps the threads at different sizes in the same round.
        const size_t n = (round * 7 + size_t(t) * 5) % 40;  // grows and shrinks
        simdjson::dom::element e = p.parse(text(n));
        auto [txs, err] = DecodeTransactions(e);
        if (err || txs.size() != n) {
          ++bad[size_t(t)];
          continue;
        }
        for (size_t i = 0; i < n; ++i) bad[size_t(t)] += txs[i]->Hash() != want[i % kinds.size()];
        // The check of n guards txs[n - 1] against an empty list. One transaction is kept from
        // every fifth round, so its list is dropped around it while later rounds take new storage.
        if (n && round % 5 == 0) kept.push_back(txs[n - 1]);
      }
      // No fixture has a nonce of zero, so a zero here means that a kept transaction was
      // overwritten or cleared.
      for (const auto& tx : kept) bad[size_t(t)] += tx->Nonce() == 0;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// ---- receipts ----

const std::string kReceipt = std::string(R"({"blockHash":"0x8a1bd4f1e7bb5b6e1b0b5c8b8f1c7e0c1d2e3f405162738495a6b7c8d9e0f1a2","blockNumber":"0x1a2b3c","contractAddress":null,"cumulativeGasUsed":"0x33bc","effectiveGasPrice":"0x5d21dba00","from":"0x4a9e9ed0093a3a806ff007d8ba07afc1f7c366fb","gasUsed":"0x5208","logs":[{"address":"0x471ece3750da237f93b8e339c536989b8978a438","topics":["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef","0x0000000000000000000000004a9e9ed0093a3a806ff007d8ba07afc1f7c366fb"],"data":"0x01","blockNumber":"0x1a2b3c","transactionHash":"0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb","transactionIndex":"0x2","blockHash":"0x8a1bd4f1e7bb5b6e1b0b5c8b8f1c7e0c1d2e3f405162738495a6b7c8d9e0f1a2","logIndex":"0x5","removed":false}],"logsBloom":"0x)") + std::string(512, '0') +
                           R"(","status":"0x0","to":"0x0000000000000000000000004000000000000000","transactionHash":"0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb","transactionIndex":"0x2","type":"0x2"})";

TEST(DecodeReceipt, Members) {
  auto [r, err] = DecodeReceipt(kReceipt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, ReceiptStatusFailed);
  EXPECT_EQ(r.TxHash.Hex(), "0x62f27cc16b37c16f6791614bf5320cba1eb5615496b0a61edcb79535063a2ceb");
  EXPECT_EQ(r.BlockNumber, 0x1a2b3c);
  EXPECT_EQ(r.Type, 2);
  EXPECT_EQ(r.CumulativeGasUsed, 0x33bcu);
  EXPECT_EQ(r.GasUsed, 0x5208u);
  EXPECT_EQ(*r.EffectiveGasPrice, BigInt(0x5d21dba00));
  EXPECT_FALSE(r.ContractAddress);
  EXPECT_EQ(r.TransactionIndex, 2u);
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Topics.size(), 2u);
  EXPECT_EQ(r.Logs[0].Data, Bytes{1});
  EXPECT_EQ(r.Logs[0].Index, 5u);
  EXPECT_EQ(DecodeReceipt(edit(kReceipt, {{"status", "\"0x1\""}})).value.Status, ReceiptStatusSuccessful);
  // Pending-style logs without their position still decode.
  auto bare = DecodeReceipt(edit(kReceipt, {{"logs", R"([{"address":"0x471ece3750da237f93b8e339c536989b8978a438","topics":[],"data":"0x"}])"}}));
  EXPECT_FALSE(bare.err) << bare.err.Text();
}

TEST(DecodeReceipt, MissingOrMalformedMembers) {
  for (const char* member : {"status", "transactionHash", "blockNumber", "cumulativeGasUsed", "gasUsed", "logsBloom", "logs"}) {
    EXPECT_EQ(DecodeReceipt(edit(kReceipt, {}, {member})).err.Text(),
              fmt::format("missing required field \"{}\" in receipt", member));
  }
  struct Case {
    const char* member;
    const char* value;
  };
  // Status 0x2 is a valid number outside 0 and 1, and type 0x100 is one more than a byte holds. A
  // contractAddress of "0x" is present but has no bytes, which differs from null. Faults inside a
  // log are reported under the "logs" member of the receipt.
  for (const auto& c : std::vector<Case>{{"status", "\"0x2\""},
                                         {"status", "1"},
                                         {"type", "\"0x100\""},
                                         {"transactionHash", "\"0x62f2\""},
                                         {"contractAddress", "\"0x\""},
                                         {"logs", "{}"},
                                         {"logs", "[\"0x01\"]"},
                                         {"logs", R"([{"address":"0x471ece3750da237f93b8e339c536989b8978a438","data":"0x"}])"},
                                         {"logs", R"([{"address":"0x471ece3750da237f93b8e339c536989b8978a438","topics":["0x1"],"data":"0x"}])"}}) {
    SCOPED_TRACE(fmt::format("{} = {}", c.member, c.value));
    auto err = DecodeReceipt(edit(kReceipt, {{c.member, c.value}})).err;
    EXPECT_EQ(err.Text().rfind(fmt::format("invalid field \"{}\" in receipt", c.member), 0), 0u) << err.Text();
  }
  // Null is no receipt, unlike a transaction list, where null stands for an empty one.
  EXPECT_TRUE(DecodeReceipt("null").err);
}

// Lets this process map only `room` more bytes than it has mapped now.
void limitAddressSpace(size_t room) {
  std::ifstream status("/proc/self/status");
  size_t kb = 0;
  // The kernel gives VmSize in kB. The label is 7 characters long; stoul skips the blanks after it
  // and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
  // RLIMIT_AS limits the total mapped size, so what is mapped already has to be added to `room`.
  // The hard limit is lowered as well, and an ordinary process cannot raise it again, so this
  // belongs in a process about to end.
  const rlimit limit{kb * 1024 + room, kb * 1024 + room};
  setrlimit(RLIMIT_AS, &limit);
}

// A node's array of many tiny elements must not turn into a reservation many
// times the size of its text. With 256 MiB of address space beyond what the
// parsed document takes, lists of millions of empty objects are a clean
// error for the first one.
TEST(DecodeTransactions, ManyTinyElementsAreACleanError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map their own memory beside the limit";
#endif
  // Starts with two bytes and adds three per element: 32 MiB gives 1 + (33554432 - 2) / 3 =
  // 11184811 empty objects.
  auto empties = [](size_t bytes) {
    std::string s = "{}";
    s.reserve(bytes);
    while (s.size() + 3 <= bytes) s += ",{}";
    return s;
  };
  // Joined by appends: GCC 12 at -O3 warns falsely on "..." + std::string&&.
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
  };
  auto list = [](simdjson::dom::element e) { return DecodeTransactions(e).err.Text(); };
  auto receipt = [](simdjson::dom::element e) { return DecodeReceipt(e).err.Text(); };
  struct Case {
    std::function<std::string(simdjson::dom::element)> decode;
    // A function and not a finished string, so that the parent process never holds these large
    // texts.
    std::function<std::string()> text;  // made in the limited process
    const char* want;
  };
  const std::vector<Case> cases = {
      // 11 million transactions: 5.6 GB of room if made up front.
      {list, [&] { return join({"[", empties(size_t(32) << 20), "]"}); },
       "transaction 0: missing required field \"nonce\" in transaction"},
      // 11 million access list entries: 530 MB.
      {list,
       [&] {
         // The rest of the transaction is valid, and substr(1) drops its opening brace so that its
         // members follow the huge list inside one object. That leaves the access list as the only
         // thing that can fail.
         std::string tx = edit(kDynamic, {}, {"accessList"});
         return join({"[{\"accessList\":[", empties(size_t(32) << 20), "],", std::string_view(tx).substr(1), "]"});
       },
       "transaction 0: invalid field \"accessList\" in transaction: missing required field \"address\" in access list "
       "entry"},
      // 11 million logs of a receipt.
      {receipt,
       [&] {
         std::string r = edit(kReceipt, {}, {"logs"});
         return join({"{\"logs\":[", empties(size_t(32) << 20), "],", std::string_view(r).substr(1)});
       },
       "invalid field \"logs\" in receipt: missing required field \"address\" in log"},
  };
  for (const auto& c : cases) {
    // Runs in a child process and reports through its exit code: 0 for the expected text, 1 for
    // another, 2 for JSON that did not parse.
    auto decodeLimited = [&] {
      simdjson::dom::parser p;
      simdjson::dom::element e;
      if (p.parse(c.text()).get(e)) std::_Exit(2);
      // Set only after the parse, so that the memory of the text and the document does not count
      // against the 256 MiB; what is measured is the decoder's own need.
      limitAddressSpace(size_t(256) << 20);
      // _Exit ends the child at once, without running destructors or exit handlers under the
      // lowered limit.
      std::_Exit(c.decode(e) == c.want ? 0 : 1);
    };
    // EXPECT_EXIT runs the statement in a child process, so the limit does not touch the tests
    // that follow. If an allocation fails and the exception escapes the decoder, exit code 0 is
    // not reached and the check fails.
    EXPECT_EXIT(decodeLimited(), ::testing::ExitedWithCode(0), "") << c.want;
  }
}

}  // namespace
}  // namespace tavrin::celo
