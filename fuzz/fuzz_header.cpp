// Header decoding of arbitrary text: an error or a header, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/celo/celo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::celo;
  auto [h, err] = DecodeHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!err) (void)NewBlockWithHeader(h).NumberU64();
  return 0;
}
