#pragma once
// The DOM parser that the decodings of this package share per thread.
#include <simdjson.h>

#include "platform/errors/errors.hpp"

namespace tavrin::eth::detail {

// A parser per thread keeps its buffers between answers; larger answers get a
// parser of their own, so that a thread does not keep their memory for good.
inline constexpr size_t kKeptParserCapacity = size_t(4) << 20;

// Parses data (which has simdjson's padding behind it) and calls fn with the
// document's root element; fn's error is returned.
template <typename Fn>
errors::Error withDocument(simdjson::padded_string_view data, std::string_view what, Fn&& fn) {
  auto run = [&](simdjson::dom::parser& parser) -> errors::Error {
    simdjson::dom::element doc;
    if (auto ec = parser.parse(data.data(), data.size(), false).get(doc))
      return errors::Errorf("invalid {}: {}", what, simdjson::error_message(ec));
    return fn(doc);
  };
  if (data.size() <= kKeptParserCapacity) {
    thread_local simdjson::dom::parser parser;
    return run(parser);
  }
  simdjson::dom::parser parser;
  return run(parser);
}

}  // namespace tavrin::eth::detail
