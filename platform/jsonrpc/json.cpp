/*
 * Writes a Value as JSON text at the end of a caller's string. AppendTo visits the variant with
 * writer, whose overload for the held type does the appending; arrays and objects call AppendTo
 * again for each child, so recursion goes as deep as the nesting. The first error stops the walk
 * and leaves the text written so far in the string, while Marshal uses a string of its own and
 * drops it on error.
 */
#include "platform/jsonrpc/json.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavrin::jsonrpc {

// Copies unescaped bytes in runs: for a"b it appends a, then the escaped quote, then b as the
// final run. Bytes from 0x80 up pass through unchecked.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a UTF-8 byte would otherwise compare as negative and be escaped like a
    // control character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

struct writer {
  std::string& out;

  errors::Error operator()(std::monostate) const {
    out.append("null");
    return {};
  }
  errors::Error operator()(bool b) const {
    out.append(b ? "true" : "false");
    return {};
  }
  errors::Error operator()(int64_t i) const {
    fmt::format_to(std::back_inserter(out), "{}", i);
    return {};
  }
  errors::Error operator()(uint64_t u) const {
    fmt::format_to(std::back_inserter(out), "{}", u);
    return {};
  }
  errors::Error operator()(double d) const {
    if (!std::isfinite(d)) return errors::Errorf("json: unsupported number {}", d);
    // Shortest text that reads back to the same double.
    fmt::format_to(std::back_inserter(out), "{}", d);
    return {};
  }
  errors::Error operator()(const std::string& s) const {
    AppendQuoted(out, s);
    return {};
  }
  errors::Error operator()(const RawJSON& r) const {
    // Empty text would leave a gap, such as [1,] in an array.
    if (r.text.empty()) return errors::New("json: empty raw JSON value");
    out.append(r.text);
    return {};
  }
  errors::Error operator()(const Value::Array& a) const {
    out.push_back('[');
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      if (auto err = a[i].AppendTo(out)) return err;
    }
    out.push_back(']');
    return {};
  }
  errors::Error operator()(const Value::Object& o) const {
    out.push_back('{');
    for (size_t i = 0; i < o.size(); ++i) {
      if (i) out.push_back(',');
      AppendQuoted(out, o[i].key);
      out.push_back(':');
      if (auto err = o[i].value.AppendTo(out)) return err;
    }
    out.push_back('}');
    return {};
  }
  errors::Error operator()(const std::shared_ptr<Marshaler>& m) const {
    if (!m) {
      out.append("null");
      return {};
    }
    return m->MarshalJSON(out);
  }
};

}  // namespace

errors::Error Value::AppendTo(std::string& out) const { return std::visit(writer{out}, v_); }

errors::Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto err = v.AppendTo(out)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace tavrin::jsonrpc
