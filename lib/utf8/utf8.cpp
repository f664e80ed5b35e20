// The encoder behind utf8/utf8.h: a code point's shortest form, up to six
// bytes, as the C library's decoder reads it under UTF-8.
//
// Cost: O(1).  Limits: cp <= kUtf8MaxCodePoint.
//
// Tested by tests/utf8_test.cpp.

#include "utf8/utf8.h"

namespace posre {

int utf8_encode(uint32_t cp, unsigned char out[kUtf8MaxLength]) noexcept {
  const int n = utf8_length(cp);
  if (n == 1) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    cp >>= 6;
  }
  // The lead byte: n one bits, a zero, then the highest bits of cp.
  out[0] = static_cast<unsigned char>((0xff00u >> n) | cp);
  return n;
}

}  // namespace posre
