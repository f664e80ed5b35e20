// UTF-8 as the C library's decoder reads it, as a state machine over
// bytes: what the scan passes step with inside a multi-byte character.
//
// The decoder.  Under a UTF-8 locale the C library decodes every code
// point from 0 to 0x7fffffff in its shortest form, up to six bytes (the
// old five- and six-byte forms included), and refuses overlong forms and
// the surrogates 0xd800..0xdfff.  A byte that begins no character so
// decoded is a character of its own (the input buffer's rule).
//
// Cost: a step is a comparison or two and a table lookup, no allocation.
// Limits: it tells where characters end and whether they are valid, not
// which characters they are (the caller decodes the value).
//
// Tested by tests/utf8_test.cpp against the C library's decoder.

#ifndef POSRE_UTF8_UTF8_H
#define POSRE_UTF8_UTF8_H 1

namespace posre {

constexpr int kUtf8MaxLength = 6;  // bytes of the longest form

// The decoder as a state machine over bytes, one state per position: at
// a character boundary (kUtf8Boundary), or inside a character with the
// continuation bytes it still needs and the range its next byte must lie
// in (its first continuation byte is narrowed for the forms that would be
// overlong or surrogates).  utf8_decode_step returns kUtf8Boundary when
// the byte completes a character (an ASCII byte from the boundary
// included) and kUtf8Invalid when the bytes read since the boundary begin
// no character: the decoder then takes the first of them as a character of
// its own.  An end of text inside a character also leaves its bytes
// invalid.
enum utf8_decode_state : unsigned char {
  kUtf8Boundary = 0,
  kUtf8Need1,     // one more byte, 80..bf
  kUtf8Need2,     // 80..bf then one more
  kUtf8Need2E0,   // a0..bf then one more (no overlong three-byte forms)
  kUtf8Need2ED,   // 80..9f then one more (no surrogates)
  kUtf8Need3,
  kUtf8Need3F0,   // 90..bf then two more
  kUtf8Need4,
  kUtf8Need4F8,   // 88..bf then three more
  kUtf8Need5,
  kUtf8Need5FC,   // 84..bf then four more
  kUtf8DecodeStates,
  kUtf8Invalid = 0xff,
};

unsigned char utf8_decode_step(unsigned char state, unsigned char byte) noexcept;

}  // namespace posre

#endif  // POSRE_UTF8_UTF8_H
