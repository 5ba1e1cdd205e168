// Call objects of any shape: a failed read leaves the message as it was, and
// what is read writes back to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexil/vexiltypes/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::vexiltypes::Message;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Message m;
  m.Gas = 7;
  m.Input = tavrin::hexutil::Bytes{1};
  const std::string before = m.MarshalJSON().value;
  if (m.UnmarshalJSON(text)) {
    if (m.MarshalJSON().value != before) std::abort();
    return 0;
  }
  const std::string once = m.MarshalJSON().value;
  Message again;
  if (again.UnmarshalJSON(once)) std::abort();
  if (again.MarshalJSON().value != once) std::abort();
  return 0;
}
