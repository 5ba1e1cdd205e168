/*
 * Checks the digest caching of Account, the JSON of Account and State, and the building of a State
 * from a genesis allocation. The helpers set the first and last byte of addresses and hashes
 * separately, so the tests can choose how keys sort.
 */
#include "vexil/vexiltypes/state.hpp"

#include <gtest/gtest.h>

namespace tavrin::vexiltypes {
namespace {

using hexutil::BigInt;

celo::Address addr(uint8_t first, uint8_t last) {
  celo::Address a;
  a.bytes[0] = first;
  a.bytes[19] = last;
  return a;
}
celo::Hash hash(uint8_t first, uint8_t last) {
  celo::Hash h;
  h.bytes[0] = first;
  h.bytes[31] = last;
  return h;
}
// An empty balance or storage argument means absent, which differs from a present zero or an empty
// map.
Account account(uint64_t nonce, std::optional<BigInt> balance, hexutil::Bytes code,
                std::optional<std::map<celo::Hash, celo::Hash>> storage) {
  Account a;
  a.Nonce = nonce;
  a.Balance = std::move(balance);
  a.Code = std::move(code);
  a.Storage = std::move(storage);
  return a;
}
// Serves both Account and State, which share the MarshalJSON signature.
template <typename T>
std::string json(const T& v) {
  auto [s, err] = v.MarshalJSON();
  EXPECT_FALSE(err);
  return s;
}

TEST(Account, CodeHashCache) {
  // The well-known Keccak-256 digest of empty input; it differs from that of standard SHA3-256,
  // which pads its input differently.
  EXPECT_EQ(emptyCodeHash.Hex(), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  Account a;
  EXPECT_EQ(a.CodeHash(), emptyCodeHash);
  // Empty code was not cached: code set afterwards gets its own digest.
  a.Code = {'a', 'b', 'c'};
  const celo::Hash abc = a.CodeHash();
  EXPECT_EQ(abc.Hex(), "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Non-empty code is cached for good.
  a.Code = {'x'};
  EXPECT_EQ(a.CodeHash(), abc);
  // Even emptied code keeps the old digest instead of going back to emptyCodeHash.
  a.Code.clear();
  EXPECT_EQ(a.CodeHash(), abc);
}

TEST(Account, JSONMembersWrittenOnlyWhenSet) {
  // The case below lists slot 0xff… before slot 0x…02, but the output must have h2 first.
  const std::string h1 = hash(0, 1).Hex(), h2 = hash(0, 2).Hex(), hf = hash(0xff, 0).Hex();
  struct Case {
    std::string name;
    Account a;
    std::string want;
  } cases[] = {
      {"default", {}, "{}"},
      {"present zero balance", account(0, BigInt(0), {}, {}), R"({"balance":"0x0"})"},
      {"present empty storage", account(0, {}, {}, std::map<celo::Hash, celo::Hash>{}), "{}"},
      {"everything, slots ascending",
       account(5, BigInt(16), {0x60, 0x00},
               std::map<celo::Hash, celo::Hash>{{hash(0xff, 0), hash(0, 1)}, {hash(0, 2), hash(0, 2)}}),
       R"({"nonce":"0x5","balance":"0x10","code":"0x6000","stateDiff":{")" + h2 + R"(":")" + h2 + R"(",")" + hf +
           R"(":")" + h1 + R"("}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.a), c.want) << c.name;
}

TEST(State, JSONInAscendingAddressOrder) {
  EXPECT_EQ(json(State{}), "{}");
  State s;
  // Inserted out of order on purpose: 0xb0… comes first here and last in the JSON. The two 0x0a…
  // addresses are told apart by their last byte.
  s[addr(0xb0, 0)] = std::make_shared<Account>(account(1, {}, {}, {}));
  s[addr(0x0a, 0)] = std::make_shared<Account>();
  s[addr(0x0a, 1)] = std::make_shared<Account>(account(0, BigInt(1), {}, {}));
  EXPECT_EQ(json(s), R"({")" + addr(0x0a, 0).Hex() + R"(":{},")" + addr(0x0a, 1).Hex() + R"(":{"balance":"0x1"},")" +
                         addr(0xb0, 0).Hex() + R"(":{"nonce":"0x1"}})");
}

TEST(State, SetGenesisAllocMakesANewState) {
  State old;
  old[addr(1, 1)] = std::make_shared<Account>(account(9, {}, {}, {}));
  celo::GenesisAlloc alloc;
  // The values are code, storage, balance 7, nonce 3 and a private key, which has no counterpart
  // in Account.
  alloc[addr(2, 2)] = celo::GenesisAccount{{0x60}, std::map<celo::Hash, celo::Hash>{{hash(0, 1), hash(0, 2)}}, BigInt(7), 3, {0x11}};
  alloc[addr(3, 3)] = celo::GenesisAccount{};

  State s = old.SetGenesisAlloc(alloc);
  ASSERT_EQ(s.size(), 2u);
  // The account of the old State is not merged into the new one.
  EXPECT_EQ(s.count(addr(1, 1)), 0u);
  const auto& a = *s.at(addr(2, 2));
  EXPECT_EQ(a.Nonce, 3u);
  EXPECT_EQ(*a.Balance, 7);
  EXPECT_EQ(a.Code, hexutil::Bytes{0x60});
  EXPECT_EQ(a.Storage->at(hash(0, 1)), hash(0, 2));
  // An account with nothing set still gets an entry and prints as an empty object.
  EXPECT_EQ(json(*s.at(addr(3, 3))), "{}");
  // The old state is untouched.
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old.at(addr(1, 1))->Nonce, 9u);

  // A null allocation and an empty one both give an empty State, although old holds an account.
  EXPECT_TRUE(old.SetGenesisAlloc(nullptr).empty());
  EXPECT_TRUE(old.SetGenesisAlloc(celo::GenesisAlloc{}).empty());
}

}  // namespace
}  // namespace tavrin::vexiltypes
