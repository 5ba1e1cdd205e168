#pragma once
// Signed transactions of every kind a Celo or Ethereum node sends.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/celo/types.hpp"

namespace tavrin::celo {

// Transaction kinds by type byte. Legacy transactions come in two shapes:
// the Ethereum one and the Celo one with fee currency and gateway fee.
inline constexpr uint8_t LegacyTxType = 0x00;
inline constexpr uint8_t AccessListTxType = 0x01;
inline constexpr uint8_t DynamicFeeTxType = 0x02;
inline constexpr uint8_t CeloDynamicFeeTxType = 0x7c;    // with gateway fee
inline constexpr uint8_t CeloDynamicFeeTxV2Type = 0x7b;  // fee currency only
// Kinds a node may put in a block that this layer carries but does not encode
// (no signer here handles them): their hash is the one the node gives.
inline constexpr uint8_t BlobTxType = 0x03;
inline constexpr uint8_t SetCodeTxType = 0x04;
inline constexpr uint8_t DepositTxType = 0x7e;

// The fields of a signed transaction. Which fields a kind uses:
//   legacy (Ethereum shape): Nonce GasPrice Gas To Value Data V R S
//   legacy (Celo shape):     + FeeCurrency GatewayFeeRecipient GatewayFee
//   0x01: ChainID Nonce GasPrice Gas To Value Data AccessList V R S
//   0x02: ChainID Nonce GasTipCap GasFeeCap Gas To Value Data AccessList V R S
//   0x7c: 0x02 + FeeCurrency GatewayFeeRecipient GatewayFee
//   0x7b: 0x02 + FeeCurrency
// Unused fields are ignored. For a typed kind V is the y parity (0 or 1).
// 0x03, 0x04, 0x7e keep the members above that the node sent, and NodeHash.
struct TxData {
  uint8_t Type = LegacyTxType;
  bool EthCompatible = true;  // legacy only: false selects the Celo shape
  U256 ChainID;               // typed kinds; a legacy one's comes from V
  uint64_t Nonce = 0;
  U256 GasPrice;   // legacy, 0x01
  U256 GasTipCap;  // 0x02, 0x7c, 0x7b
  U256 GasFeeCap;  // 0x02, 0x7c, 0x7b
  uint64_t Gas = 0;
  std::optional<Address> FeeCurrency;
  std::optional<Address> GatewayFeeRecipient;
  U256 GatewayFee;
  std::optional<Address> To;  // absent for a contract creation
  U256 Value;
  Bytes Data;
  celo::AccessList AccessList;
  U256 V, R, S;
  std::optional<celo::Hash> NodeHash;  // only for the kinds this layer does not encode
};

namespace detail {
struct TxMaker;
}

// An immutable signed transaction. Its hash is computed once, when it is made,
// so a Transaction may be read from any number of threads.
class Transaction {
 public:
  Transaction();  // an empty Ethereum-shape legacy transaction
  explicit Transaction(TxData d);

  const TxData& Inner() const { return d_; }

  uint8_t Type() const { return d_.Type; }
  // Typed kinds: their chain id. Legacy: the one in V (EIP-155), else 0.
  BigInt ChainId() const;
  // Legacy: whether V carries a chain id. Typed kinds are always protected.
  bool Protected() const;
  uint64_t Nonce() const { return d_.Nonce; }
  // Gas prices as the kind reports them: dynamic-fee kinds give their fee cap
  // as gas price; legacy and 0x01 give gas price as fee cap and tip cap.
  BigInt GasPrice() const;
  BigInt GasFeeCap() const;
  BigInt GasTipCap() const;
  uint64_t Gas() const { return d_.Gas; }
  BigInt Value() const { return d_.Value.ToBig(); }
  // A copy of the recipient; absent for a contract creation.
  std::optional<Address> To() const { return d_.To; }
  const Bytes& Data() const { return d_.Data; }
  const celo::AccessList& AccessList() const { return d_.AccessList; }
  // Celo members (absent or zero for the kinds without them).
  std::optional<Address> FeeCurrency() const { return d_.FeeCurrency; }
  std::optional<Address> GatewayFeeRecipient() const { return d_.GatewayFeeRecipient; }
  BigInt GatewayFee() const { return d_.GatewayFee.ToBig(); }
  bool EthCompatible() const { return d_.Type == LegacyTxType && d_.EthCompatible; }

  struct SignatureValues {
    BigInt V, R, S;
  };
  SignatureValues RawSignatureValues() const { return {d_.V.ToBig(), d_.R.ToBig(), d_.S.ToBig()}; }

  // Keccak-256 of the signed encoding (for 0x03, 0x04, 0x7e: the node's hash).
  const celo::Hash& Hash() const { return hash_; }
  // The signed encoding: rlp(list) for legacy, type || rlp(list) otherwise;
  // empty for the kinds this layer does not encode.
  Bytes MarshalBinary() const;
  // Length of the signed encoding.
  uint64_t Size() const { return size_; }

 private:
  friend struct detail::TxMaker;

  TxData d_;
  celo::Hash hash_;
  uint64_t size_ = 0;
};

using TxPtr = std::shared_ptr<const Transaction>;
using Transactions = std::vector<TxPtr>;

// A kind this layer does not know; signers refuse kinds they do not handle with it.
extern const errors::Error ErrTxTypeNotSupported;  // "transaction type not supported"

// Whether this layer encodes and hashes a kind itself (legacy, 0x01, 0x02, 0x7c, 0x7b).
bool IsSupportedTxType(uint8_t type);
// Whether the decoder takes a kind: the ones above and 0x03, 0x04, 0x7e.
bool IsKnownTxType(uint8_t type);

}  // namespace tavrin::celo
