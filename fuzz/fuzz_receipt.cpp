// Receipt decoding of arbitrary text: an error or a receipt, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/celo/celo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::celo;
  auto [r, err] = DecodeReceipt(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!err && r.Status > 1) __builtin_trap();
  return 0;
}
