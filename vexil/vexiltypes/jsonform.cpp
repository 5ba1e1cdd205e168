#include "vexil/vexiltypes/jsonform.hpp"

namespace tavrin::vexiltypes::jsonform {

errors::Error memberError(std::string_view object, std::string_view name, const errors::Error& cause) {
  return errors::Wrapf(cause, "invalid field \"{}\" in {}: {}", name, object, cause.Text());
}

errors::Error jsonError(simdjson::error_code ec) { return errors::New(simdjson::error_message(ec)); }

errors::Result<std::string_view> str(simdjson::dom::element v) {
  std::string_view s;
  if (v.get_string().get(s)) return {{}, errors::New("not a JSON string")};
  return {s, {}};
}

errors::Result<hexutil::BigInt> readBig(simdjson::dom::element v) {
  auto [s, err] = str(v);
  if (err) return {{}, err};
  return hexutil::DecodeBig(s, 256);
}

errors::Result<uint64_t> readUint(simdjson::dom::element v) {
  auto [s, err] = str(v);
  if (err) return {{}, err};
  return hexutil::DecodeUint64(s);
}

errors::Result<hexutil::Bytes> readBytes(simdjson::dom::element v) {
  auto [s, err] = str(v);
  if (err) return {{}, err};
  return hexutil::Decode(s);
}

errors::Result<celo::AccessList> readAccessList(simdjson::dom::element v) {
  simdjson::dom::array arr;
  if (v.get_array().get(arr)) return {{}, errors::New("not a JSON array")};
  celo::AccessList list;
  list.reserve(arr.size());
  for (simdjson::dom::element item : arr) {
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) return {{}, errors::New("access list entry is not a JSON object")};
    celo::AccessTuple t;
    simdjson::dom::element addr;
    if (obj["address"].get(addr) || addr.is_null()) return {{}, errors::New("access list entry without \"address\"")};
    auto [a, aerr] = readFixed<celo::Address>(addr);
    if (aerr) return {{}, aerr};
    t.address = a;
    simdjson::dom::element keys;
    if (!obj["storageKeys"].get(keys) && !keys.is_null()) {
      simdjson::dom::array ka;
      if (keys.get_array().get(ka)) return {{}, errors::New("\"storageKeys\" is not a JSON array")};
      t.storageKeys.reserve(ka.size());
      for (simdjson::dom::element k : ka) {
        auto [h, herr] = readFixed<celo::Hash>(k);
        if (herr) return {{}, herr};
        t.storageKeys.push_back(h);
      }
    }
    list.push_back(std::move(t));
  }
  return {std::move(list), {}};
}

}  // namespace tavrin::vexiltypes::jsonform
