/*
 * Holds a transaction's fields and derives its encoding, hash, chain id and prices from them. The
 * constructor encodes the signed form once and keeps its hash and size; MarshalBinary encodes
 * again on request. Both go through EncodeTx, which the signers also use for the unsigned forms,
 * so the field order of each kind is written down once, in txItems. Kinds that cannot be encoded
 * here take their hash from NodeHash instead.
 */
#include "platform/celo/transaction.hpp"

#include "platform/celo/keccak.hpp"
#include "platform/celo/rlp.hpp"
#include "platform/celo/txencoding.hpp"

namespace tavrin::celo {

const errors::Error ErrTxTypeNotSupported = errors::New("transaction type not supported");

bool IsSupportedTxType(uint8_t type) {
  switch (type) {
    case LegacyTxType:
    case AccessListTxType:
    case DynamicFeeTxType:
    case CeloDynamicFeeTxType:
    case CeloDynamicFeeTxV2Type:
      return true;
    default:
      return false;
  }
}

// The three extra kinds can be held in a Transaction but not encoded, so code that is about to
// encode must ask IsSupportedTxType.
bool IsKnownTxType(uint8_t type) {
  return IsSupportedTxType(type) || type == BlobTxType || type == SetCodeTxType || type == DepositTxType;
}

namespace detail {

namespace {

// The items of a kind's list, in order, to an Encoder or a Sizer.
template <typename Sink>
void txItems(const TxData& d, Sink& e, EncodeMode mode, const U256* chainId) {
  // The sizing pass and the writing pass both run this function. An item added for one sink alone
  // would make the list prefix disagree with the bytes after it.
  const bool sig = mode == EncodeMode::Signed;
  switch (d.Type) {
    case LegacyTxType:
      e.Uint(d.Nonce);
      e.Uint(d.GasPrice);
      e.Uint(d.Gas);
      if (!d.EthCompatible) {
        e.OptAddress(d.FeeCurrency);
        e.OptAddress(d.GatewayFeeRecipient);
        e.Uint(d.GatewayFee);
      }
      e.OptAddress(d.To);
      e.Uint(d.Value);
      e.String(d.Data);
      // EIP-155 signs the chain id and two zeros in the places of V, R and S. chainId is read only
      // here and may be null in the other modes.
      if (mode == EncodeMode::UnsignedEIP155) {
        e.Uint(*chainId);
        e.Uint(uint64_t{0});
        e.Uint(uint64_t{0});
      }
      break;
    case AccessListTxType:
      e.Uint(d.ChainID);
      e.Uint(d.Nonce);
      e.Uint(d.GasPrice);
      e.Uint(d.Gas);
      e.OptAddress(d.To);
      e.Uint(d.Value);
      e.String(d.Data);
      e.AccessList(d.AccessList);
      break;
    case DynamicFeeTxType:
      e.Uint(d.ChainID);
      e.Uint(d.Nonce);
      e.Uint(d.GasTipCap);
      e.Uint(d.GasFeeCap);
      e.Uint(d.Gas);
      e.OptAddress(d.To);
      e.Uint(d.Value);
      e.String(d.Data);
      e.AccessList(d.AccessList);
      break;
    case CeloDynamicFeeTxType:
      e.Uint(d.ChainID);
      e.Uint(d.Nonce);
      e.Uint(d.GasTipCap);
      e.Uint(d.GasFeeCap);
      e.Uint(d.Gas);
      e.OptAddress(d.FeeCurrency);
      e.OptAddress(d.GatewayFeeRecipient);
      e.Uint(d.GatewayFee);
      e.OptAddress(d.To);
      e.Uint(d.Value);
      e.String(d.Data);
      e.AccessList(d.AccessList);
      break;
    default:  // 0x7b; the kinds not encoded here never get this far
      e.Uint(d.ChainID);
      e.Uint(d.Nonce);
      e.Uint(d.GasTipCap);
      e.Uint(d.GasFeeCap);
      e.Uint(d.Gas);
      e.OptAddress(d.To);
      e.Uint(d.Value);
      e.String(d.Data);
      e.AccessList(d.AccessList);
      // This kind has its fee currency last, after the access list, whereas 0x7c has it before the
      // recipient; the order is part of the hash.
      e.OptAddress(d.FeeCurrency);
      break;
  }
  if (sig) {
    e.Uint(d.V);
    e.Uint(d.R);
    e.Uint(d.S);
  }
}

}  // namespace

// Appends to e without clearing it. The type byte stands outside the list and is not counted in
// its length; a legacy transaction is the bare list. The type must be a supported one, since
// txItems treats any other as 0x7b.
void EncodeTx(const TxData& d, rlp::Encoder& e, EncodeMode mode, const U256* chainId) {
  if (d.Type != LegacyTxType) e.Raw(d.Type);
  // The list's length first, so that its prefix goes before the items and
  // nothing is moved after them.
  rlp::Sizer size;
  txItems(d, size, mode, chainId);
  e.ListHeader(size.n);
  txItems(d, e, mode, chainId);
}

// The buffer keeps its memory between calls. The next call on the same thread overwrites it, so
// hash or copy the bytes before anything else can encode.
rlp::Encoder& ScratchEncoder() {
  thread_local rlp::Encoder e;
  e.Reset();
  return e;
}

}  // namespace detail

Transaction::Transaction() {
  // Every empty one is alike: its encoding is hashed once.
  static const Transaction empty(TxData{});
  hash_ = empty.hash_;
  size_ = empty.size_;
}

Transaction::Transaction(TxData d) : d_(std::move(d)) {
  // Without an encoding there is nothing to hash: the hash is the one supplied in NodeHash, or a
  // default Hash when there is none.
  if (!IsSupportedTxType(d_.Type)) {
    hash_ = d_.NodeHash.value_or(celo::Hash{});
    return;
  }
  auto& e = detail::ScratchEncoder();
  detail::EncodeTx(d_, e, detail::EncodeMode::Signed, nullptr);
  hash_ = Keccak256(e.bytes());
  size_ = e.bytes().size();
}

// Gives the bytes whose Keccak-256 is the stored hash, or nothing for a kind that cannot be
// encoded.
Bytes Transaction::MarshalBinary() const {
  if (!IsSupportedTxType(d_.Type)) return {};
  rlp::Encoder e;
  detail::EncodeTx(d_, e, detail::EncodeMode::Signed, nullptr);
  return e.Take();
}

namespace {
bool isDynamic(uint8_t t) {
  return t == DynamicFeeTxType || t == CeloDynamicFeeTxType || t == CeloDynamicFeeTxV2Type || t == BlobTxType ||
         t == SetCodeTxType;
}
}  // namespace

bool Transaction::Protected() const {
  if (d_.Type != LegacyTxType) return true;
  // The length test keeps a wide V out: 2^64 + 27 has 27 in its low 64 bits but is no Homestead
  // value.
  if (d_.V.ByteLen() <= 1) {
    uint64_t v = d_.V.Low64();
    return v != 27 && v != 28;
  }
  return true;
}

BigInt Transaction::ChainId() const {
  if (d_.Type != LegacyTxType) return d_.ChainID.ToBig();
  if (!Protected()) return 0;
  BigInt v = d_.V.ToBig();
  if (v < 35) return 0;
  // The division drops the parity: 89609 and 89610 both give 44787.
  return (v - 35) / 2;
}

// Without a base fee the price of a dynamic kind is its fee cap; AsMessage lowers it once a base
// fee is known.
BigInt Transaction::GasPrice() const { return isDynamic(d_.Type) ? d_.GasFeeCap.ToBig() : d_.GasPrice.ToBig(); }
BigInt Transaction::GasFeeCap() const { return isDynamic(d_.Type) ? d_.GasFeeCap.ToBig() : d_.GasPrice.ToBig(); }
BigInt Transaction::GasTipCap() const { return isDynamic(d_.Type) ? d_.GasTipCap.ToBig() : d_.GasPrice.ToBig(); }

}  // namespace tavrin::celo
