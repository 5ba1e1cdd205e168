#include "platform/unicode/unicode.hpp"

#include <unicode/uchar.h>

namespace tavrin::unicode {

bool IsPrint(char32_t r) {
  // ASCII is answered here: it is most of what is quoted, and U+0020 is the
  // one separator that counts as printable.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r > 0x10FFFF) return false;
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

}  // namespace tavrin::unicode
