/*
 * Recovers the sender of a signed transaction for one chain id and turns the transaction into a
 * Message. Sender reads the recovery id out of V and checks the chain id, SigHash encodes the
 * transaction again without its signature and hashes it, and recoverPlain turns the hash, r and s
 * into an address. AsMessage runs Sender first and copies the fields only when that succeeds. A
 * signer does not change after construction and each thread encodes into its own scratch buffer,
 * so concurrent calls share no mutable state here.
 */
#include "platform/celo/signer.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>

#include "platform/celo/keccak.hpp"
#include "platform/celo/txencoding.hpp"

namespace tavrin::celo {

const errors::Error ErrInvalidChainId = errors::New("invalid chain id for signer");
const errors::Error ErrInvalidSig = errors::New("invalid transaction v, r, s values");

namespace {

// secp256k1 group order n and n / 2, big-endian.
constexpr std::array<uint8_t, 32> kN = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                        0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
// n is odd, so the half is rounded down: an s equal to this value passes, one more is refused.
constexpr std::array<uint8_t, 32> kHalfN = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                            0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// Made once: creating a context costs far more than a recovery. Recovery
// only reads it, so every thread shares it.
const secp256k1_context* context() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

// Big-endian arrays of equal length compare lexicographically in numeric order. The upper half of
// s is refused because r with n - s and the flipped parity recovers the same key, which would give
// one signed transaction a second valid form and so a second hash.
bool validSignatureValues(const U256& r, const U256& s) {
  if (r.IsZero() || s.IsZero()) return false;
  if (!(r.be < kN) || !(s.be < kN)) return false;
  return !(kHalfN < s.be);  // low s
}

// Sender from the signing hash, r, s and a recovery id of 0 or 1.
errors::Result<Address> recoverPlain(const Hash& sighash, const U256& r, const U256& s, int recid) {
  // Has to come before the library calls: recovery itself accepts a high s.
  if (!validSignatureValues(r, s)) return {{}, ErrInvalidSig};
  uint8_t compact[64];
  std::copy(r.be.begin(), r.be.end(), compact);
  std::copy(s.be.begin(), s.be.end(), compact + 32);
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, compact, recid))
    return {{}, ErrInvalidSig};
  secp256k1_pubkey pub;
  // Fails for instance when r is not the x coordinate of a point on the curve, which the range
  // check cannot tell.
  if (!secp256k1_ecdsa_recover(context(), &pub, &sig, sighash.data()))
    return {{}, errors::Wrap(ErrInvalidSig, "invalid transaction v, r, s values: no public key for the signature")};
  uint8_t out[65];
  size_t outLen = sizeof out;
  secp256k1_ec_pubkey_serialize(context(), out, &outLen, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The serialized key is a tag byte and then 64 bytes of x and y; the tag is not hashed. The
  // address is the last 20 of the 32 hash bytes, hence the offset of 12.
  Hash h = Keccak256(out + 1, 64);
  return {Address::FromBytes(h.data() + 12, 20), {}};
}

class LondonSigner final : public Signer {
 public:
  explicit LondonSigner(const BigInt& chainId) : chainId_(chainId) {
    auto [w, err] = U256::FromBig(chainId);
    // A chain id beyond 256 bits matches no transaction; keep the check honest.
    valid_ = !err;
    chainIdWord_ = w;
  }

  BigInt ChainID() const override { return chainId_; }

  errors::Result<Hash> SigHash(const Transaction& tx) const override {
    const TxData& d = tx.Inner();
    auto& e = detail::ScratchEncoder();
    switch (d.Type) {
      case LegacyTxType:
        // V picks the rule here too, so a caller about to sign a legacy transaction must set V
        // first. The EIP-155 form hashes this signer's chain id, while typed kinds hash the one
        // they carry.
        if (tx.Protected())
          detail::EncodeTx(d, e, detail::EncodeMode::UnsignedEIP155, &chainIdWord_);
        else
          detail::EncodeTx(d, e, detail::EncodeMode::Unsigned, nullptr);
        break;
      case AccessListTxType:
      case DynamicFeeTxType:
      case CeloDynamicFeeTxType:
        detail::EncodeTx(d, e, detail::EncodeMode::Unsigned, nullptr);
        break;
      default:
        return {{}, ErrTxTypeNotSupported};
    }
    return {Keccak256(e.bytes()), {}};
  }

  errors::Result<Address> Sender(const Transaction& tx) const override {
    const TxData& d = tx.Inner();
    int recid = 0;
    switch (d.Type) {
      case LegacyTxType: {
        if (!tx.Protected()) {
          recid = int(d.V.Low64() - 27);  // V is 27 or 28 here
          break;
        }
        // V = 35 + 2 * chainId + recovery id.
        BigInt v = d.V.ToBig();
        // Protected() holds for every legacy V but 27 and 28, so 0 or 34 gets this far and would
        // make the subtraction negative.
        if (v < 35) return {{}, ErrInvalidSig};
        BigInt rest = v - 35;
        // With V = 89610 the rest is 89575: the low bit gives recovery id 1, the shift gives chain
        // 44787.
        recid = int(static_cast<unsigned>(rest & 1));
        BigInt txChain = rest >> 1;
        if (!valid_ || txChain != chainId_)
          return {{}, errors::Wrapf(ErrInvalidChainId, "invalid chain id for signer: have {} want {}",
                                    txChain.str(), chainId_.str())};
        break;
      }
      case AccessListTxType:
      case DynamicFeeTxType:
      case CeloDynamicFeeTxType: {
        if (!valid_ || d.ChainID != chainIdWord_)
          return {{}, errors::Wrapf(ErrInvalidChainId, "invalid chain id for signer: have {} want {}",
                                    d.ChainID.ToBig().str(), chainId_.str())};
        // The width is checked first, since the low 64 bits of 2^64 + 1 alone would pass for 1.
        if (!d.V.IsUint64() || d.V.Low64() > 1) return {{}, ErrInvalidSig};
        recid = int(d.V.Low64());
        break;
      }
      default:
        return {{}, errors::Wrapf(ErrTxTypeNotSupported, "transaction type not supported: 0x{:02x}", d.Type)};
    }
    auto [h, err] = SigHash(tx);
    if (err) return {{}, err};
    return recoverPlain(h, d.R, d.S, recid);
  }

 private:
  BigInt chainId_;
  U256 chainIdWord_;
  bool valid_ = true;
};

}  // namespace

SignerPtr NewLondonSigner(const BigInt& chainId) { return std::make_shared<const LondonSigner>(chainId); }

errors::Result<Message> AsMessage(const Transaction& tx, const Signer& signer, const std::optional<BigInt>& baseFee) {
  auto [from, err] = signer.Sender(tx);
  if (err) return {{}, err};
  Message m;
  m.From = from;
  m.To = tx.To();
  m.Nonce = tx.Nonce();
  m.Amount = tx.Value();
  m.GasLimit = tx.Gas();
  m.GasPrice = tx.GasPrice();
  m.GasFeeCap = tx.GasFeeCap();
  m.GasTipCap = tx.GasTipCap();
  m.Data = tx.Data();
  m.AccessList = tx.AccessList();
  m.FeeCurrency = tx.FeeCurrency();
  m.GatewayFeeRecipient = tx.GatewayFeeRecipient();
  m.GatewayFee = tx.GatewayFee();
  m.EthCompatible = tx.EthCompatible();
  // A legacy or 0x01 transaction gives its gas price as both tip and fee cap, so with a base fee
  // of zero or more the minimum is still that price.
  if (baseFee) m.GasPrice = std::min(BigInt(m.GasTipCap + *baseFee), m.GasFeeCap);
  return {std::move(m), {}};
}

}  // namespace tavrin::celo
