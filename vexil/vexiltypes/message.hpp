#pragma once
// The call message of eth_call and its JSON call object.
#include <any>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/celo/callmsg.hpp"
#include "platform/celo/signer.hpp"
#include "platform/celo/transaction.hpp"
#include "platform/celo/types.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"
#include "vexil/vexiltypes/func.hpp"

namespace tavrin::vexiltypes {

// The all-zero address: a From equal to it is not written.
inline const celo::Address addr0{};

struct Message {
  celo::Address From;
  std::optional<celo::Address> To;  // absent: no recipient
  uint64_t Nonce = 0;
  std::optional<hexutil::BigInt> GasPrice;
  std::optional<hexutil::BigInt> GasFeeCap;
  std::optional<hexutil::BigInt> GasTipCap;
  uint64_t Gas = 0;
  std::optional<hexutil::BigInt> Value;
  // Unset and set-but-empty differ: only an unset Input is made from Func and Args.
  std::optional<hexutil::Bytes> Input;
  celo::AccessList AccessList;
  std::shared_ptr<vexiltypes::Func> Func;
  std::vector<std::any> Args;

  // Copies every field of msg2.
  Message& Set(const Message& msg2);
  // Fills the message from a signed transaction; on a failed sender recovery
  // returns the signer's error and leaves the message as it was.
  errors::Result<Message*> SetTx(const celo::Transaction& tx, const celo::Signer& signer);
  // SetTx that throws MustSetTxFailure instead of returning the error.
  Message& MustSetTx(const celo::Transaction& tx, const celo::Signer& signer);
  // From, To, Gas, the three gas prices, Value, Input and AccessList; Nonce,
  // Func and Args are kept. Empty call data leaves Input unset.
  Message& SetCallMsg(celo::CallMsg callMsg);

  // The call object: "from", "to", "nonce", "gasPrice", "gasFeeCap",
  // "gasTipCap", "gas", "value", "data", "accessList", each only when set.
  errors::Result<std::string> MarshalJSON() const;
  errors::Error AppendJSON(std::string& out) const;
  // Reads a call object; on error the message is untouched. Members that are
  // JSON null count as absent.
  errors::Error UnmarshalJSON(std::string_view data);
};

// What MustSetTx throws: the signer's error itself.
class MustSetTxFailure : public std::exception {
 public:
  explicit MustSetTxFailure(errors::Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const errors::Error& Err() const { return err_; }

 private:
  errors::Error err_;
  std::string text_;
};

}  // namespace tavrin::vexiltypes
