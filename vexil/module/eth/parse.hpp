#pragma once
// The DOM parser that the decodings of this package share per thread.
#include <simdjson.h>

#include "platform/errors/errors.hpp"
#include "platform/jsonparse/parsers.hpp"

namespace tavrin::eth::detail {

// Parses data (which has simdjson's padding behind it) with this thread's
// parser and calls fn with the document's root element; fn's error is returned.
template <typename Fn>
errors::Error withDocument(simdjson::padded_string_view data, std::string_view what, Fn&& fn) {
  return jsonparse::WithDOM([&](simdjson::dom::parser& parser) -> errors::Error {
    simdjson::dom::element doc;
    if (auto ec = parser.parse(data.data(), data.size(), false).get(doc))
      return errors::Errorf("invalid {}: {}", what, simdjson::error_message(ec));
    return fn(doc);
  });
}

}  // namespace tavrin::eth::detail
