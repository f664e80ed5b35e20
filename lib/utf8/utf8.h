// UTF-8 as the C library's decoder reads it, and code-point ranges as
// sequences of byte ranges: the piece that lets a byte automaton accept
// exactly the characters of a class.
//
// The decoder.  Under a UTF-8 locale the C library decodes every code
// point from 0 to 0x7fffffff in its shortest form, up to six bytes (the
// old five- and six-byte forms included), and refuses overlong forms and
// the surrogates 0xd800..0xdfff.  A byte that begins no character so
// decoded is a character of its own (the input buffer's rule); those bytes
// are not code points here.
//
// Sequences.  utf8_sequences splits a code-point range [lo, hi] into byte
// sequences r1 r2 ... rn (n = 1..6), each ri a byte range, such that the
// byte strings the sequences match are exactly the encodings of the code
// points in [lo, hi] less the surrogates, no string matched twice.  The
// split: first at the boundaries of the encoded lengths, then wherever the
// range's ends do not fill the continuation bytes below a common prefix,
// so that every sequence is a product of ranges.  A range yields O(n)
// sequences for n-byte encodings (at most about 2n - 1 per length).
//
// Cost: O(sequences) time, no allocation; a decoder step is two table
// lookups.  Limits: code points above
// 0x7fffffff do not exist here; callers clip to it.
//
// Tested by tests/utf8_test.cpp against an encoder of its own and the C
// library's decoder.

#ifndef POSRE_UTF8_UTF8_H
#define POSRE_UTF8_UTF8_H 1

#include <stdint.h>

namespace posre {

constexpr uint32_t kUtf8MaxCodePoint = 0x7fffffff;
constexpr int kUtf8MaxLength = 6;

// Whether the decoder reads cp as a character.
constexpr bool utf8_is_char(uint32_t cp) noexcept {
  return cp <= kUtf8MaxCodePoint && (cp < 0xd800 || cp > 0xdfff);
}

// The length of cp's encoding, 1..6 (cp <= kUtf8MaxCodePoint).
constexpr int utf8_length(uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
}

// Writes cp's encoding to out and returns its length.
int utf8_encode(uint32_t cp, unsigned char out[kUtf8MaxLength]) noexcept;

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

// A run of bytes: lo..hi inclusive.
struct utf8_byte_range {
  unsigned char lo;
  unsigned char hi;
};

// Byte strings of length n whose byte i lies in ranges[i].
struct utf8_sequence {
  int n;
  utf8_byte_range ranges[kUtf8MaxLength];
};

// The sequences of [lo, hi] (clipped to kUtf8MaxCodePoint; empty when
// lo > hi), in increasing order of the code points they encode: calls
// emit(const utf8_sequence &) for each.
template <class Emit>
void utf8_sequences(uint32_t lo, uint32_t hi, Emit &&emit) noexcept;

// ---------------------------------------------------------------------------
// Implementation of the template.
// ---------------------------------------------------------------------------

namespace utf8_detail {

// The largest code point of each encoded length 1..5.
constexpr uint32_t kLengthMax[] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff};

}  // namespace utf8_detail

template <class Emit>
void utf8_sequences(uint32_t lo, uint32_t hi, Emit &&emit) noexcept {
  if (hi > kUtf8MaxCodePoint) hi = kUtf8MaxCodePoint;
  if (lo > hi) return;
  // Ranges still to split, the next one on top.  Each split replaces one
  // range by two, the second pushed first; the depth stays below two per
  // length and continuation level.
  struct span {
    uint32_t lo, hi;
  } stack[64];
  int top = 0;
  stack[top++] = {lo, hi};
  while (top > 0) {
    span s = stack[--top];
    if (s.lo > s.hi) continue;
    // Surrogates are no characters.
    if (s.lo <= 0xdfff && s.hi >= 0xd800) {
      if (s.hi > 0xdfff) stack[top++] = {0xe000, s.hi};
      if (s.lo < 0xd800) stack[top++] = {s.lo, 0xd7ff};
      continue;
    }
    // Both ends of one encoded length.
    bool split = false;
    for (uint32_t max : utf8_detail::kLengthMax) {
      if (s.lo <= max && max < s.hi) {
        stack[top++] = {max + 1, s.hi};
        stack[top++] = {s.lo, max};
        split = true;
        break;
      }
    }
    if (split) continue;
    const int n = utf8_length(s.lo);
    // Below the first continuation level where the ends differ, the low
    // end must start a block and the high end finish one.
    for (int i = 1; i < n && !split; ++i) {
      const uint32_t m = (1u << (6 * i)) - 1;
      if ((s.lo & ~m) == (s.hi & ~m)) continue;
      if ((s.lo & m) != 0) {
        stack[top++] = {(s.lo | m) + 1, s.hi};
        stack[top++] = {s.lo, s.lo | m};
        split = true;
      } else if ((s.hi & m) != m) {
        stack[top++] = {s.hi & ~m, s.hi};
        stack[top++] = {s.lo, (s.hi & ~m) - 1};
        split = true;
      }
    }
    if (split) continue;
    unsigned char a[kUtf8MaxLength], b[kUtf8MaxLength];
    utf8_encode(s.lo, a);
    utf8_encode(s.hi, b);
    utf8_sequence seq;
    seq.n = n;
    for (int i = 0; i < n; ++i) seq.ranges[i] = {a[i], b[i]};
    emit(static_cast<const utf8_sequence &>(seq));
  }
}

}  // namespace posre

#endif  // POSRE_UTF8_UTF8_H
