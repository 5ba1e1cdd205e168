#pragma once
// Writing and reading the hexadecimal forms of the call message and the state
// overrides. Every name and value written is plain ASCII: no escaping needed.
#include <simdjson.h>

#include <string>
#include <string_view>

#include "platform/celo/types.hpp"
#include "platform/errors/errors.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::vexiltypes::jsonform {

// One JSON object being written: opens it, separates its members, closes it.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
  // Appends "name": with the comma that a member before it needs.
  void Key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  void Close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

inline void quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}
template <size_t N, typename Tag>
void fixed(std::string& out, const celo::FixedBytes<N, Tag>& v) {
  quoted(out, v.Hex());
}
inline void bytes(std::string& out, const hexutil::Bytes& b) { quoted(out, hexutil::Encode(b)); }
inline void uint(std::string& out, uint64_t v) { quoted(out, hexutil::EncodeUint64(v)); }
inline void big(std::string& out, const hexutil::BigInt& v) { quoted(out, hexutil::EncodeBig(v)); }

// Errors of the reader name the member they are about.
errors::Error memberError(std::string_view object, std::string_view name, const errors::Error& cause);
errors::Error jsonError(simdjson::error_code ec);

// Each reads a JSON string in the form written above.
errors::Result<std::string_view> str(simdjson::dom::element v);
template <typename Fixed>
errors::Result<Fixed> readFixed(simdjson::dom::element v) {
  auto [s, err] = str(v);
  if (err) return {{}, err};
  return Fixed::FromHex(s);
}
errors::Result<hexutil::BigInt> readBig(simdjson::dom::element v);
errors::Result<uint64_t> readUint(simdjson::dom::element v);
errors::Result<hexutil::Bytes> readBytes(simdjson::dom::element v);
errors::Result<celo::AccessList> readAccessList(simdjson::dom::element v);

}  // namespace tavrin::vexiltypes::jsonform
