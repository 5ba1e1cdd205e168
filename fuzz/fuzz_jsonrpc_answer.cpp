// JSON-RPC answers of arbitrary text, single and batch: an error or results
// that are exact slices of the input, never a crash or a read past the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/jsonrpc/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::jsonrpc;
  if (size == 0) return 0;
  size_t n = data[0] % 8;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  simdjson::padded_string body(text);

  std::string result;
  (void)DecodeAnswer(body, 1, &result);

  std::vector<BatchElem> elems(n);
  if (!DecodeBatchAnswer(body, 1, elems)) {
    for (auto& e : elems) {
      if (e.Error || !e.Result) continue;
      if (e.Result->empty() || text.find(*e.Result) == std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
