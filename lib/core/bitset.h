// Byte sets: 256 bits in 8 words, with inline operations.  Used by the
// compiler's brackets, the transition tables, the fastmap and the
// prefilter.

#ifndef POSRE_CORE_BITSET_H
#define POSRE_CORE_BITSET_H 1

#include <stdint.h>
#include <string.h>

namespace posre {

// ---------------------------------------------------------------------------
// Byte sets: 256 bits in 8 words; byte b is bit b % 32 of word b / 32.
// ---------------------------------------------------------------------------

typedef uint32_t bitset_word_t;
constexpr int BITSET_WORD_BITS = 32;
constexpr int BITSET_WORDS = 256 / BITSET_WORD_BITS;
typedef bitset_word_t bitset[BITSET_WORDS];
typedef bitset_word_t *re_bitset_ptr_t;
typedef const bitset_word_t *re_const_bitset_ptr_t;

inline void bitset_set(bitset_word_t *set, unsigned b) noexcept {
  set[(b & 0xff) / BITSET_WORD_BITS] |= bitset_word_t(1) << (b % BITSET_WORD_BITS);
}
inline void bitset_clear(bitset_word_t *set, unsigned b) noexcept {
  set[(b & 0xff) / BITSET_WORD_BITS] &= ~(bitset_word_t(1) << (b % BITSET_WORD_BITS));
}
inline bool bitset_contain(const bitset_word_t *set, unsigned b) noexcept {
  return (set[(b & 0xff) / BITSET_WORD_BITS] >> (b % BITSET_WORD_BITS)) & 1;
}
inline void bitset_empty(bitset_word_t *set) noexcept { memset(set, 0, sizeof(bitset)); }
inline void bitset_set_all(bitset_word_t *set) noexcept { memset(set, 0xff, sizeof(bitset)); }
inline void bitset_copy(bitset_word_t *dest, const bitset_word_t *src) noexcept {
  memcpy(dest, src, sizeof(bitset));
}
inline void bitset_not(bitset_word_t *set) noexcept {
  for (int i = 0; i < BITSET_WORDS; ++i) set[i] = ~set[i];
}
inline void bitset_merge(bitset_word_t *dest, const bitset_word_t *src) noexcept {
  for (int i = 0; i < BITSET_WORDS; ++i) dest[i] |= src[i];
}
inline void bitset_mask(bitset_word_t *dest, const bitset_word_t *src) noexcept {
  for (int i = 0; i < BITSET_WORDS; ++i) dest[i] &= src[i];
}

}  // namespace posre

#endif  // POSRE_CORE_BITSET_H
