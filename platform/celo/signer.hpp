#pragma once
// Transaction signers: sender recovery for one chain id.
#include <memory>
#include <optional>

#include "platform/celo/transaction.hpp"

namespace tavrin::celo {

extern const errors::Error ErrInvalidChainId;      // "invalid chain id for signer"
extern const errors::Error ErrInvalidSig;          // "invalid transaction v, r, s values"

// Signers keep nothing that a recovery changes: one may serve every thread.
class Signer {
 public:
  virtual ~Signer() = default;
  // The sender of a signed transaction, or why it cannot be recovered.
  virtual errors::Result<Address> Sender(const Transaction& tx) const = 0;
  // The hash that was signed, or ErrTxTypeNotSupported.
  virtual errors::Result<celo::Hash> SigHash(const Transaction& tx) const = 0;
  virtual BigInt ChainID() const = 0;
};

using SignerPtr = std::shared_ptr<const Signer>;

// The London signer for chainId: 0x02 and 0x7c under the London rules, 0x01
// under EIP-2930 (all with the chain-id check), legacy under EIP-155 when V
// carries a chain id (checked too) and Homestead otherwise. Every other kind
// (0x7b among them) gives ErrTxTypeNotSupported.
SignerPtr NewLondonSigner(const BigInt& chainId);

// What a transaction asks of the chain once its sender is known.
struct Message {
  Address From;
  std::optional<Address> To;
  uint64_t Nonce = 0;
  BigInt Amount;
  uint64_t GasLimit = 0;
  BigInt GasPrice;
  BigInt GasFeeCap;
  BigInt GasTipCap;
  Bytes Data;
  celo::AccessList AccessList;
  std::optional<Address> FeeCurrency;
  std::optional<Address> GatewayFeeRecipient;
  BigInt GatewayFee;
  bool EthCompatible = true;
};

// The transaction as a message, its sender recovered by signer. With a base
// fee the gas price is min(tip cap + base fee, fee cap); without one it is the
// transaction's own. The only error is the signer's.
errors::Result<Message> AsMessage(const Transaction& tx, const Signer& signer,
                                  const std::optional<BigInt>& baseFee = std::nullopt);

}  // namespace tavrin::celo
