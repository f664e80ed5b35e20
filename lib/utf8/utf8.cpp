// The decoder's state machine behind utf8/utf8.h: the step from one byte
// to the next, as the C library's decoder reads UTF-8.
//
// Cost: O(1).
//
// Tested by tests/utf8_test.cpp.

#include "utf8/utf8.h"

namespace posre {

unsigned char utf8_decode_step(unsigned char state, unsigned char byte) noexcept {
  if (state == kUtf8Boundary) {
    if (byte < 0x80) return kUtf8Boundary;
    if (byte < 0xc2) return kUtf8Invalid;  // continuation bytes, overlong c0 and c1
    if (byte < 0xe0) return kUtf8Need1;
    if (byte == 0xe0) return kUtf8Need2E0;
    if (byte == 0xed) return kUtf8Need2ED;
    if (byte < 0xf0) return kUtf8Need2;
    if (byte == 0xf0) return kUtf8Need3F0;
    if (byte < 0xf8) return kUtf8Need3;
    if (byte == 0xf8) return kUtf8Need4F8;
    if (byte < 0xfc) return kUtf8Need4;
    if (byte == 0xfc) return kUtf8Need5FC;
    if (byte == 0xfd) return kUtf8Need5;
    return kUtf8Invalid;  // fe, ff
  }
  // Inside a character: the range of the next byte, and where it leads.
  struct rule {
    unsigned char lo, hi, next;
  };
  static constexpr rule rules[kUtf8DecodeStates] = {
      {0, 0, kUtf8Invalid},             // kUtf8Boundary: handled above
      {0x80, 0xbf, kUtf8Boundary},      // kUtf8Need1
      {0x80, 0xbf, kUtf8Need1},         // kUtf8Need2
      {0xa0, 0xbf, kUtf8Need1},         // kUtf8Need2E0
      {0x80, 0x9f, kUtf8Need1},         // kUtf8Need2ED
      {0x80, 0xbf, kUtf8Need2},         // kUtf8Need3
      {0x90, 0xbf, kUtf8Need2},         // kUtf8Need3F0
      {0x80, 0xbf, kUtf8Need3},         // kUtf8Need4
      {0x88, 0xbf, kUtf8Need3},         // kUtf8Need4F8
      {0x80, 0xbf, kUtf8Need4},         // kUtf8Need5
      {0x84, 0xbf, kUtf8Need4},         // kUtf8Need5FC
  };
  if (state >= kUtf8DecodeStates) return kUtf8Invalid;
  const rule &r = rules[state];
  return byte >= r.lo && byte <= r.hi ? r.next : static_cast<unsigned char>(kUtf8Invalid);
}

}  // namespace posre
