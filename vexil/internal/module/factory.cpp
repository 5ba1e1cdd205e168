/*
 * Supplies the non-template half of the prepared call: the JSON decoders for plain result types,
 * the block-number argument and the hex-bytes decoder. Response text enters through DecodeInto,
 * which ensures simdjson's padding and passes the text to the target bound to the caller's
 * location. The parsing decoders borrow a parser from WithOnDemand, read one value, reject
 * anything after it and write the location last, so a failed decode leaves the old value in place.
 */
#include "vexil/internal/module/factory.hpp"

#include <fmt/format.h>

#include "platform/jsonparse/parsers.hpp"

namespace tavrin::module {

namespace od = simdjson::ondemand;

const errors::Error errNotFound = errors::New("not found");
const std::string_view null = "null";

namespace detail {
errors::Error unbound() { return errors::New("cannot decode a result: no result location"); }
errors::Error noDecoder() { return errors::New("cannot decode a result: the result type has no JSON form"); }
}  // namespace detail

// Copies the list, since CreateRequest moves the returned one into its element and the shared one
// must stay whole.
errors::Result<Args> DefaultArgsWrapper(Args& args) { return {args, {}}; }

errors::Error DecodeInto(const DecodeTarget& t, const std::string& raw) {
  // simdjson may read past the end of the text, so the string's spare capacity must cover
  // SIMDJSON_PADDING bytes; a tightly sized string takes the copy below.
  if (raw.capacity() >= raw.size() + simdjson::SIMDJSON_PADDING)
    return t(simdjson::padded_string_view(raw.data(), raw.size(), raw.capacity()));
  simdjson::padded_string copy(raw);
  return t(copy);
}

namespace {

errors::Error decodeError(std::string_view into, simdjson::error_code e) {
  return errors::Errorf("cannot decode JSON into {}: {}", into, simdjson::error_message(e));
}

}  // namespace

errors::Error UnmarshalJSON(simdjson::padded_string_view raw, std::string& out) {
  return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
    od::document doc;
    if (auto e = parser.iterate(raw).get(doc)) return decodeError("string", e);
    std::string_view s;
    if (auto e = doc.get_string().get(s)) return decodeError("string", e);
    if (!jsonrpc::AtEnd(doc)) return decodeError("string", simdjson::TRAILING_CONTENT);
    // s points into the parser's buffer, so it is copied out while the parser is still held.
    out.assign(s);
    return {};
  });
}

#define TAVRIN_SCALAR(T, name, getter)                                                             \
  errors::Error UnmarshalJSON(simdjson::padded_string_view raw, T& out) {                          \
    return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {                      \
      od::document doc;                                                                            \
      if (auto e = parser.iterate(raw).get(doc)) return decodeError(name, e);                      \
      T v{};                                                                                       \
      if (auto e = doc.getter().get(v)) return decodeError(name, e);                               \
      if (!jsonrpc::AtEnd(doc)) return decodeError(name, simdjson::TRAILING_CONTENT);              \
      out = v;                                                                                     \
      return {};                                                                                   \
    });                                                                                            \
  }
// Each getter is strict about type and range: -1 fails for uint64, and 1.5 fails for int64.
TAVRIN_SCALAR(bool, "bool", get_bool)
TAVRIN_SCALAR(int64_t, "int64", get_int64)
TAVRIN_SCALAR(uint64_t, "uint64", get_uint64)
TAVRIN_SCALAR(double, "double", get_double)
#undef TAVRIN_SCALAR

errors::Error UnmarshalJSON(simdjson::padded_string_view raw, jsonrpc::RawJSON& out) {
  out.text.assign(raw.data(), raw.size());
  return {};
}

std::string BlockNumberArg(const std::optional<hexutil::BigInt>& blockNumber) {
  if (!blockNumber) return "latest";
  const hexutil::BigInt& n = *blockNumber;
  hexutil::BigInt mag = n < 0 ? hexutil::BigInt(-n) : n;
  uint64_t low = static_cast<uint64_t>(mag & hexutil::BigInt(UINT64_MAX));
  // Negating modulo 2^64 gives the two's-complement low word. For -(2^64 + 1) the masked magnitude
  // is 1 and low becomes 2^64 - 1, so it counts as pending, as does 2^64 - 1 itself.
  if (n < 0) low = uint64_t(0) - low;
  if (low == UINT64_MAX) return "pending";  // -1 as a signed 64-bit value
  return hexutil::EncodeBig(n);
}

DecodeTarget HexBytesRetWrapper(hexutil::Bytes* ret) {
  return [ret](simdjson::padded_string_view raw) -> errors::Error {
    return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
      od::document doc;
      if (auto e = parser.iterate(raw).get(doc)) return decodeError("hex bytes", e);
      std::string_view s;
      if (auto e = doc.get_string().get(s)) return decodeError("hex bytes", e);
      if (!jsonrpc::AtEnd(doc)) return decodeError("hex bytes", simdjson::TRAILING_CONTENT);
      hexutil::Bytes b;
      // An empty string skips the prefix check and yields no bytes.
      if (!s.empty()) {
        if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
          return errors::Wrapf(hexutil::ErrMissingPrefix, "cannot decode JSON into hex bytes: {}",
                               hexutil::ErrMissingPrefix.Text());
        // Two digits make one byte: "0x0aFF" has 6 characters, so (6 - 2) / 2 = 2.
        b.reserve((s.size() - 2) / 2);
        if (auto err = hexutil::DecodeDigits(s.substr(2), b))
          return errors::Wrapf(err, "cannot decode JSON into hex bytes: {}", err.Text());
      }
      // Tested last, so bad text is reported as such even when no location is bound.
      if (!ret) return detail::unbound();
      *ret = std::move(b);
      return {};
    });
  };
}

}  // namespace tavrin::module
