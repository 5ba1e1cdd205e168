// Sender recovery under each rule, and the signature checks, with a test key.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <thread>

#include "platform/celo/celo.hpp"

namespace tavrin::celo {
namespace {

// Has to equal the ChainID that base() sets, or the typed kinds would fail the signer's chain
// check.
const BigInt kChain = 44787;

// A fixed test key and the helpers to sign with it.
class TestKey {
 public:
  TestKey() {
    ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    // The bytes 1 to 32 form a nonzero number below the group order, which a secret key has to be,
    // and give the same address on every run.
    for (int i = 0; i < 32; ++i) key_[i] = uint8_t(i + 1);
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx_, &pub, key_));
    uint8_t out[65];
    size_t n = sizeof out;
    secp256k1_ec_pubkey_serialize(ctx_, out, &n, &pub, SECP256K1_EC_UNCOMPRESSED);
    Hash h = Keccak256(out + 1, 64);
    address_ = Address::FromBytes(h.data() + 12, 20);
  }
  ~TestKey() { secp256k1_context_destroy(ctx_); }

  const Address& address() const { return address_; }

  // Signs d for signer and sets V as the kind wants: typed kinds the parity;
  // legacy 27/28 when homestead, else 35 + 2 * chain id + parity.
  Transaction Sign(TxData d, const Signer& signer, bool homestead = false) const {
    // SigHash asks Protected(), which reads V: 27 selects the Homestead form and 35 the EIP-155
    // form. Only the choice matters at this point, as V itself is not part of what gets signed.
    if (d.Type == LegacyTxType) d.V = U256(homestead ? 27 : 35);  // marks the rule for the signing hash
    auto [h, err] = signer.SigHash(Transaction(d));
    EXPECT_FALSE(err) << err.Text();
    secp256k1_ecdsa_recoverable_signature sig;
    EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx_, &sig, h.data(), key_, nullptr, nullptr));
    uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx_, compact, &recid, &sig);
    // The compact form is r and then s, 32 big-endian bytes each, the same layout as the words of
    // a U256.
    std::copy(compact, compact + 32, d.R.be.begin());
    std::copy(compact + 32, compact + 64, d.S.be.begin());
    // The real V can be set only now, because the parity comes out of signing. For chain 44787 a
    // legacy V is 89609 or 89610. The transaction is then built anew from d, so that its hash
    // covers the signature.
    if (d.Type != LegacyTxType)
      d.V = U256(uint64_t(recid));
    else if (homestead)
      d.V = U256(uint64_t(27 + recid));
    else
      d.V = U256::FromBig(BigInt(35 + recid) + signer.ChainID() * 2).value;
    return Transaction(d);
  }

 private:
  secp256k1_context* ctx_;
  uint8_t key_[32];
  Address address_;
};

// Built on first use and shared by the tests, so the context and the key pair are made once.
const TestKey& key() {
  static const TestKey k;
  return k;
}

// An unsigned transaction with a different small value in nearly every field, so that a swapped or
// dropped field shows up. The fee currency and gateway fee are filled in only for the kinds whose
// encoding has a place for them.
TxData base(uint8_t type, bool ethCompatible = true) {
  TxData d;
  d.Type = type;
  d.EthCompatible = ethCompatible;
  d.ChainID = U256(44787);
  d.Nonce = 7;
  d.GasPrice = U256(1000);
  d.GasTipCap = U256(2);
  d.GasFeeCap = U256(3000);
  d.Gas = 21000;
  d.To = Address::FromHex("0x00000000000000000000000000000000000000aa").value;
  d.Value = U256(5);
  d.Data = {1, 2, 3};
  if (!ethCompatible || type == CeloDynamicFeeTxType) {
    d.FeeCurrency = Address::FromHex("0x00000000000000000000000000000000000000cc").value;
    d.GatewayFee = U256(9);
  }
  return d;
}

// The group order n, n - 1 and n / 2 + 1.
U256 word(const char* hex) { return U256::FromHex(hex).value; }
const U256 kN = word("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
// The smallest s that the low-s rule refuses.
const U256 kHalfNPlus1 = word("0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1");

TEST(LondonSigner, RecoversEveryKindItHandles) {
  auto signer = NewLondonSigner(kChain);
  EXPECT_EQ(signer->ChainID(), kChain);
  struct Case {
    const char* name;
    TxData d;
    bool homestead;
  };
  std::vector<Case> cases = {
      {"legacy eip155", base(LegacyTxType), false},
      {"legacy homestead", base(LegacyTxType), true},
      {"celo legacy eip155", base(LegacyTxType, false), false},
      {"celo legacy homestead", base(LegacyTxType, false), true},
      {"0x01", base(AccessListTxType), false},
      {"0x02", base(DynamicFeeTxType), false},
      {"0x7c", base(CeloDynamicFeeTxType), false},
  };
  // No recipient and a filled access list: this covers the empty string written for an absent To
  // and the nested list prefixes.
  TxData creation = base(DynamicFeeTxType);
  creation.To.reset();
  creation.AccessList = {{Address{}, {Hash{}, Hash{}}}};
  cases.push_back({"0x02 creation", creation, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = key().Sign(c.d, *signer, c.homestead);
    EXPECT_EQ(tx.Protected(), !c.homestead);
    auto [from, err] = signer->Sender(tx);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(from, key().address());
    // A Homestead signature carries no chain id, so any London signer takes it.
    if (c.homestead) {
      // Chain 1 is not the chain the key signed for, yet the sender still comes out, and ChainId()
      // reports 0 for want of an id in V.
      EXPECT_EQ(NewLondonSigner(1)->Sender(tx).value, key().address());
      EXPECT_EQ(tx.ChainId(), 0);
    } else {
      // The same signature under a signer for another chain must stop at the chain check and not
      // return some other address.
      EXPECT_TRUE(errors::Is(NewLondonSigner(42220)->Sender(tx).err, ErrInvalidChainId));
      EXPECT_EQ(tx.ChainId(), kChain);
    }
  }
}

TEST(LondonSigner, RefusesOtherKinds) {
  auto signer = NewLondonSigner(kChain);
  // 0x7b is a kind that Transaction can encode, but this signer has no rule for it; the others are
  // not encoded at all and take their hash from NodeHash.
  for (uint8_t type : {CeloDynamicFeeTxV2Type, uint8_t{0x03}, uint8_t{0x04}, uint8_t{0x7e}}) {
    TxData d = base(type);
    d.NodeHash = Hash{};
    // Values within range, so that the type is the only ground for refusal.
    d.R = U256(1);
    d.S = U256(1);
    Transaction tx(d);
    EXPECT_TRUE(errors::Is(signer->Sender(tx).err, ErrTxTypeNotSupported)) << int(type);
    EXPECT_TRUE(errors::Is(signer->SigHash(tx).err, ErrTxTypeNotSupported));
    EXPECT_TRUE(errors::Is(AsMessage(tx, *signer).err, ErrTxTypeNotSupported));
  }
}

// Each case starts from a signature that recovers properly and spoils one value, so the failure
// can come only from that value.
TEST(LondonSigner, SignatureValueChecks) {
  auto signer = NewLondonSigner(kChain);
  const Transaction good = key().Sign(base(DynamicFeeTxType), *signer);
  const Transaction goodLegacy = key().Sign(base(LegacyTxType), *signer);
  const Transaction goodHomestead = key().Sign(base(LegacyTxType), *signer, true);
  struct Case {
    const char* name;
    // A reference, so the signed transactions above have to outlive the table.
    const Transaction& from;
    void (*mutate)(TxData&);
  };
  const std::vector<Case> cases = {
      {"r zero", good, [](TxData& d) { d.R = U256(); }},
      {"s zero", good, [](TxData& d) { d.S = U256(); }},
      {"r = n", good, [](TxData& d) { d.R = kN; }},
      {"s = n", good, [](TxData& d) { d.S = kN; }},
      {"high s", good, [](TxData& d) { d.S = kHalfNPlus1; }},
      {"high s homestead", goodHomestead, [](TxData& d) { d.S = kHalfNPlus1; }},
      {"typed v 2", good, [](TxData& d) { d.V = U256(2); }},
      {"typed v 27", good, [](TxData& d) { d.V = U256(27); }},
      {"typed v huge", good, [](TxData& d) { d.V = kN; }},
      {"legacy v 0", goodLegacy, [](TxData& d) { d.V = U256(0); }},
      {"legacy v 34", goodLegacy, [](TxData& d) { d.V = U256(34); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxData d = c.from.Inner();
    c.mutate(d);
    auto [from, err] = signer->Sender(Transaction(d));
    EXPECT_TRUE(err);
    // On failure Sender returns a default address beside the error; a caller that overlooks the
    // error must still not see the real sender.
    EXPECT_NE(from, key().address());
  }
  // Legacy V with another chain's id in it.
  TxData d = goodLegacy.Inner();
  // V is 84475, which decodes to chain 42220 and parity 0: well formed, so the error must be about
  // the chain and not the signature.
  d.V = U256(35 + 2 * 42220);
  EXPECT_TRUE(errors::Is(signer->Sender(Transaction(d)).err, ErrInvalidChainId));
  // A changed field changes the recovered sender, never an error-free match.
  d = good.Inner();
  // The nonce is part of the signing hash. The old signature over the new hash yields either
  // another address or an error with a default address, and both differ from the key's.
  d.Nonce++;
  EXPECT_NE(signer->Sender(Transaction(d)).value, key().address());
}

TEST(LondonSigner, AsMessage) {
  auto signer = NewLondonSigner(kChain);
  Transaction tx = key().Sign(base(DynamicFeeTxType), *signer);
  auto [m, err] = AsMessage(tx, *signer);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.From, key().address());
  EXPECT_EQ(m.To, tx.To());
  EXPECT_EQ(m.Nonce, 7u);
  EXPECT_EQ(m.GasLimit, 21000u);
  EXPECT_EQ(m.Amount, 5);
  EXPECT_EQ(m.GasPrice, 3000);  // no base fee: the fee cap
  EXPECT_EQ(m.GasFeeCap, 3000);
  EXPECT_EQ(m.GasTipCap, 2);
  EXPECT_EQ(m.Data, (Bytes{1, 2, 3}));
  // The tip is 2 and the cap 3000: 2 + 100 = 102 stays below the cap, while 2 + 5000 = 5002 is cut
  // to 3000.
  EXPECT_EQ(AsMessage(tx, *signer, BigInt(100)).value.GasPrice, 102);    // tip + base fee
  EXPECT_EQ(AsMessage(tx, *signer, BigInt(5000)).value.GasPrice, 3000);  // capped
}

// One signer, one recovery context and the same transactions serve eight threads at once; a buffer
// shared between them would corrupt hashes and lower the count.
TEST(LondonSigner, SharedAcrossThreads) {
  auto signer = NewLondonSigner(kChain);
  std::vector<Transaction> txs;
  for (uint8_t type : {LegacyTxType, AccessListTxType, DynamicFeeTxType, CeloDynamicFeeTxType})
    txs.push_back(key().Sign(base(type), *signer));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The threads only count, and the check waits until all are joined: 8 threads, 20 rounds and
      // 4 kinds make 640 matches.
      for (int i = 0; i < 20; ++i)
        for (const auto& tx : txs)
          if (signer->Sender(tx).value == key().address()) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 20 * 4);
}

}  // namespace
}  // namespace tavrin::celo
