#include "vexil/vexiltypes/message.hpp"

#include "vexil/vexiltypes/jsonform.hpp"
#include "platform/jsonparse/parsers.hpp"

namespace tavrin::vexiltypes {

namespace jf = jsonform;

Message& Message::Set(const Message& msg2) {
  if (this != &msg2) *this = msg2;
  return *this;
}

errors::Result<Message*> Message::SetTx(const celo::Transaction& tx, const celo::Signer& signer) {
  auto [from, err] = signer.Sender(tx);
  if (err) return {nullptr, err};
  From = from;
  To = tx.To();
  Nonce = tx.Nonce();
  GasPrice = tx.GasPrice();
  GasFeeCap = tx.GasFeeCap();
  GasTipCap = tx.GasTipCap();
  Gas = tx.Gas();
  Value = tx.Value();
  Input = tx.Data();
  AccessList = tx.AccessList();
  return {this, {}};
}

Message& Message::MustSetTx(const celo::Transaction& tx, const celo::Signer& signer) {
  auto [m, err] = SetTx(tx, signer);
  if (err) throw MustSetTxFailure(err);
  return *m;
}

Message& Message::SetCallMsg(celo::CallMsg callMsg) {
  From = callMsg.From;
  To = callMsg.To;
  Gas = callMsg.Gas;
  GasPrice = std::move(callMsg.GasPrice);
  GasFeeCap = std::move(callMsg.GasFeeCap);
  GasTipCap = std::move(callMsg.GasTipCap);
  Value = std::move(callMsg.Value);
  // A call message has no way to say "no data" other than empty data; keep
  // Input unset then so that a Func may still make it.
  if (callMsg.Data.empty()) {
    Input.reset();
  } else {
    Input = std::move(callMsg.Data);
  }
  AccessList = std::move(callMsg.AccessList);
  return *this;
}

errors::Error Message::AppendJSON(std::string& out) const {
  jf::Object obj(out);
  auto key = [&](std::string_view name) { obj.Key(name); };
  if (From != addr0) {
    key("from");
    jf::fixed(out, From);
  }
  if (To) {
    key("to");
    jf::fixed(out, *To);
  }
  if (Nonce != 0) {
    key("nonce");
    jf::uint(out, Nonce);
  }
  if (GasPrice) {
    key("gasPrice");
    jf::big(out, *GasPrice);
  }
  if (GasFeeCap) {
    key("gasFeeCap");
    jf::big(out, *GasFeeCap);
  }
  if (GasTipCap) {
    key("gasTipCap");
    jf::big(out, *GasTipCap);
  }
  if (Gas > 0) {
    key("gas");
    jf::uint(out, Gas);
  }
  if (Value) {
    key("value");
    jf::big(out, *Value);
  }
  if (Input && !Input->empty()) {
    key("data");
    jf::bytes(out, *Input);
  }
  if (!AccessList.empty()) {
    key("accessList");
    out.push_back('[');
    for (size_t i = 0; i < AccessList.size(); i++) {
      const auto& t = AccessList[i];
      if (i) out.push_back(',');
      out.append("{\"address\":");
      jf::fixed(out, t.address);
      out.append(",\"storageKeys\":[");
      for (size_t j = 0; j < t.storageKeys.size(); j++) {
        if (j) out.push_back(',');
        jf::fixed(out, t.storageKeys[j]);
      }
      out.append("]}");
    }
    out.push_back(']');
  }
  obj.Close();
  return {};
}

errors::Result<std::string> Message::MarshalJSON() const {
  std::string out;
  if (auto err = AppendJSON(out)) return {{}, err};
  return {std::move(out), {}};
}

errors::Error Message::UnmarshalJSON(std::string_view data) {
  return jsonparse::WithDOM([&](simdjson::dom::parser& parser) -> errors::Error {
    simdjson::dom::element doc;
    if (auto ec = parser.parse(data.data(), data.size()).get(doc)) return jf::jsonError(ec);
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return errors::New("call message is not a JSON object");

    // Read everything first, so a bad member leaves the message as it was.
    struct {
      std::optional<celo::Address> from, to;
      std::optional<uint64_t> nonce, gas;
      std::optional<hexutil::BigInt> gasPrice, gasFeeCap, gasTipCap, value;
      std::optional<hexutil::Bytes> data;
      std::optional<celo::AccessList> accessList;
    } f;
    constexpr std::string_view kObject = "call message";
    for (auto [k, v] : obj) {
      if (v.is_null()) continue;
      errors::Error err;
      auto take = [&](auto& slot, auto res) {
        if (res.err) {
          err = res.err;
        } else {
          slot = std::move(res.value);
        }
      };
      if (k == "from") take(f.from, jf::readFixed<celo::Address>(v));
      else if (k == "to") take(f.to, jf::readFixed<celo::Address>(v));
      else if (k == "nonce") take(f.nonce, jf::readUint(v));
      else if (k == "gasPrice") take(f.gasPrice, jf::readBig(v));
      else if (k == "gasFeeCap") take(f.gasFeeCap, jf::readBig(v));
      else if (k == "gasTipCap") take(f.gasTipCap, jf::readBig(v));
      else if (k == "gas") take(f.gas, jf::readUint(v));
      else if (k == "value") take(f.value, jf::readBig(v));
      else if (k == "data") take(f.data, jf::readBytes(v));
      else if (k == "accessList") take(f.accessList, jf::readAccessList(v));
      if (err) return jf::memberError(kObject, k, err);
    }

    if (f.from) From = *f.from;
    To = f.to;
    Nonce = f.nonce.value_or(0);
    if (f.gasPrice) GasPrice = std::move(f.gasPrice);
    if (f.gasFeeCap) GasFeeCap = std::move(f.gasFeeCap);
    if (f.gasTipCap) GasTipCap = std::move(f.gasTipCap);
    Gas = f.gas.value_or(0);
    if (f.value) Value = std::move(f.value);
    if (f.data && !f.data->empty()) Input = std::move(f.data);
    if (f.accessList && !f.accessList->empty()) AccessList = std::move(*f.accessList);
    return {};
  });
}

}  // namespace tavrin::vexiltypes
