// Prefilters: fast scans that propose candidate start positions, chosen
// once per compiled pattern from the compiled program.  The search driver
// (meta/search.cpp) uses a prefilter where it would otherwise step through the
// fastmap one byte at a time, and the scan passes (scan/scan.cpp) use it to
// jump while only the newest start is alive; the DFA then confirms each
// candidate exactly as before, so a prefilter may only skip positions at
// which no match can begin.
//
// Kinds, from the strongest:
//   literal prefix  every match begins with the bytes lit[0..n), n >= 2
//                   (case-folded under REG_ICASE in a single-byte locale;
//                   a period of a single-byte locale stands for any byte):
//                   the scan looks for the literal's rarest byte (in both
//                   cases when folding) and verifies the whole literal and
//                   the fastmap around it; when that byte has several
//                   forms or turns up often, it looks for the rarest two
//                   bytes at once (SIMD compares both positions);
//   first bytes     a match can begin with one, two or three bytes only:
//                   the scan looks for them directly;
//   byte range      a match can begin with more bytes, all within a range
//                   that holds no lower-case letter, space or newline
//                   (bytes above 0x7f, say): the scan looks for the range,
//                   the fastmap checks each byte found;
//   literal set     every match begins with one of up to 128 strings of
//                   two bytes or more (an alternation of words): the
//                   nibble-mask scan of prefilter/literals.cpp, chosen
//                   before first bytes unless one rare byte (no
//                   lower-case letter) or up to three rarer ones (no
//                   letters, digits) serve, and before a range;
//   folded literal  REG_ICASE under UTF-8, every match begins with ASCII
//                   characters: as the literal prefix, but a character of
//                   another length may fold to a literal byte (U+0131 to
//                   I), so the scan looks only at bytes that nothing else
//                   folds to, verifies where the text is ASCII, and goes
//                   back by characters to the start.  Which characters
//                   fold to what is learnt from the search's locale by
//                   folding every character below U+100000 once per
//                   cache (about 2.5 ms), so the meta layer completes the
//                   compiled record only after a cache's scans have read
//                   megabytes; scans stop at bytes from 0xf4 up, the
//                   characters not learnt.  A literal with characters
//                   above 0x7f keeps them as code points; the same
//                   enumeration learns each one's forms (at most four),
//                   and a run of characters whose forms have one UTF-8
//                   length each has a fixed byte layout: the scan looks
//                   for its rarest byte or two (a lead byte with the
//                   continuation byte of a letter in both cases: one
//                   masked comparison each), decodes and verifies the
//                   characters around the hit, and goes back by
//                   characters to the start.  A literal without such a
//                   run (every letter with forms of two lengths, say
//                   U+0250) gets none.
// The byte scans use the C library's memchr for one byte, and SSE2 (AVX2
// when the CPU has it, chosen when the pattern is compiled) for two or
// three bytes, for the byte range and for the pair of the literal scan; a
// portable loop stands in elsewhere.
//
// A prefilter that proposes too many candidates (fewer than kMinSkip bytes
// skipped per candidate) switches itself off, so that no pattern becomes
// slower than the plain fastmap loop: in the per-start driver for the rest
// of that search; in the scan passes (scan/scan.cpp), which also jump with
// it, the count carries across the searches of one cache, and jumps are
// tried again after a while.
//
// Scope: forward searches without a translation table, in single-byte
// locales, in multi-byte locales without case folding (where the subject
// bytes are compared as they are), and the folded literal in UTF-8 when
// the caller's fastmap is the compiled one.  Everything else keeps the
// fastmap loop.
// The literal walk stops at anything but plain characters and lone
// periods: anchors and constraints (the initial state must be the same in
// every context), back-references, brackets, a choice, the end of the
// pattern.
//
// Cost: compile time linear in the literal's length times the closure
// sizes; search time sublinear for rare bytes (vectorised scan), plus one
// literal comparison per candidate.
//
// Tested by tests/prefilter_test.cpp (each kind, the switch-off, case-folded
// UTF-8 literals with characters of other lengths, and a differential
// comparison with the plain per-position search on generated patterns and
// subjects; wide case-folded literals in Cyrillic, Greek and Latin with
// forms of other lengths and broken text around the candidates) and
// fuzz/prefilter_diff_fuzz.cpp, prefilter_diff_utf8_fuzz.cpp.

#include "prefilter/prefilter.h"

#include <string.h>
#include <wctype.h>

#include <type_traits>
#include <utility>

#include "core/align.h"
#include "dfa/dfa.h"
#include "utf8/utf8.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POSRE_X86 1
#endif

namespace posre {

namespace prefilter_detail {
namespace {

// Rough rarity of a byte in text: lower is rarer.  The literal scan looks
// for its rarest byte so that it stops as seldom as possible.
int byte_commonness(unsigned char b) noexcept {
  if (b == ' ' || b == 'e' || b == 't' || b == 'a' || b == 'o' || b == 'i' || b == 'n' ||
      b == 's' || b == 'r' || b == 'h')
    return 100;
  if (b >= 'a' && b <= 'z') return 60;
  if (b == '\n' || b == ',' || b == '.') return 50;
  if (b >= 'A' && b <= 'Z') return 20;
  if (b >= '0' && b <= '9') return 15;
  if (b < 0x80) return 10;
  // UTF-8: a few lead bytes begin every letter of a script (0xd0 and 0xd1
  // all of Cyrillic, 0xc3 most accented Latin letters); the continuation
  // bytes spread over 64 values.
  if (b >= 0xc0) return 30;
  return 5;
}

// The fold table turned around, made once per compile: for each pattern
// byte c, the subject bytes x with fold[x] == c (the first three) and how
// many there are (saturating at 4).
struct fold_inverse {
  unsigned char n[256];
  unsigned char forms[256][3];
};

void invert_fold(const unsigned char fold[256], fold_inverse *inv) noexcept {
  memset(inv->n, 0, sizeof inv->n);
  for (int x = 0; x < 256; ++x) {
    unsigned char &n = inv->n[fold[x]];
    if (n < 3) inv->forms[fold[x]][n] = static_cast<unsigned char>(x);
    if (n < 4) ++n;
  }
}

// The subject bytes that the matcher takes for pattern byte c, into out;
// their number, or 4 when there are more than three.
int folded_bytes(const fold_inverse *inv, unsigned char c, unsigned char out[3]) noexcept {
  const int n = inv->n[c];
  for (int j = 0; j < n && j < 3; ++j) out[j] = inv->forms[c][j];
  return n;
}

// ---------------------------------------------------------------------------
// Byte scans.  Each scan is written once as a template over a vector width
// (sse2_ops, avx2_ops below) and once as a portable loop that finishes the
// bytes left over by the vector loop and stands in where there are no
// vectors.  A wider scan hands its remainder to the next narrower one.
// ---------------------------------------------------------------------------

// Case-folded CHARS scans (kHigh) also stop at every byte from kHighLead
// up: the lead bytes of characters above U+FFFFF, and bytes that begin no
// character, whose folding prefilter_fold_forms does not learn.
constexpr unsigned char kHighLead = 0xf4;

template <bool kHigh = false>
const unsigned char *scan_bytes_portable(const unsigned char *p, const unsigned char *end,
                                         const unsigned char *set) noexcept {
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == set[0] || c == set[1] || c == set[2] || (kHigh && c >= kHighLead)) return p;
  }
  return nullptr;
}

// The first byte in [p, end) within [lo, lo + span] (unsigned wrap-around
// keeps it one comparison), or null.
const unsigned char *scan_range_portable(const unsigned char *p, const unsigned char *end,
                                         unsigned char lo, unsigned char span) noexcept {
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p - lo) <= span) return p;
  return nullptr;
}

template <bool kHigh = false>
const unsigned char *scan_pair_portable(const unsigned char *p, const unsigned char *end,
                                        const unsigned char *a, const unsigned char *b,
                                        int delta) noexcept {
  for (; p < end; ++p) {
    const unsigned char x = p[0], y = p[delta];
    if ((x == a[0] || x == a[1] || x == a[2]) && (y == b[0] || y == b[1] || y == b[2])) return p;
    if (kHigh && x >= kHighLead) return p;
  }
  return nullptr;
}

// Reverse scans: the last byte in [begin, p) in the set (or range), or
// null.
const unsigned char *scan_bytes_rev_portable(const unsigned char *begin, const unsigned char *p,
                                             const unsigned char *set) noexcept {
  while (p > begin) {
    const unsigned char c = *--p;
    if (c == set[0] || c == set[1] || c == set[2]) return p;
  }
  return nullptr;
}
const unsigned char *scan_range_rev_portable(const unsigned char *begin, const unsigned char *p,
                                             unsigned char lo, unsigned char span) noexcept {
  while (p > begin)
    if (static_cast<unsigned char>(*--p - lo) <= span) return p;
  return nullptr;
}
// The last q in [begin, p) with q[0] one of a[0..3) and q[delta] one of
// b[0..3), or null.
const unsigned char *scan_pair_rev_portable(const unsigned char *begin, const unsigned char *p,
                                            const unsigned char *a, const unsigned char *b,
                                            int delta) noexcept {
  while (p > begin) {
    --p;
    const unsigned char x = p[0], y = p[delta];
    if ((x == a[0] || x == a[1] || x == a[2]) && (y == b[0] || y == b[1] || y == b[2])) return p;
  }
  return nullptr;
}

#ifdef POSRE_X86
// Vector operations of one width.  They write their result through a
// reference instead of returning it: the template bodies are compiled for
// the baseline target, and a 256-bit vector passed or returned by value
// across that boundary would change the calling convention (both compilers
// refuse it).  The AVX2 operations carry the target attribute themselves;
// each AVX2 entry point below is a target("avx2") function that flattens
// its template body, so that everything is inlined into code compiled for
// AVX2.  `narrower` is the width that finishes the remainder (void: the
// portable loop).
struct sse2_ops {
  using V = __m128i;
  using narrower = void;
  static constexpr int kWidth = 16;
  static void splat(V &r, unsigned char c) noexcept { r = _mm_set1_epi8(static_cast<char>(c)); }
  static void load(V &r, const unsigned char *p) noexcept {
    r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void eq(V &r, const V &a, const V &b) noexcept { r = _mm_cmpeq_epi8(a, b); }
  static void or_(V &r, const V &a, const V &b) noexcept { r = _mm_or_si128(a, b); }
  static void and_(V &r, const V &a, const V &b) noexcept { r = _mm_and_si128(a, b); }
  static void sub(V &r, const V &a, const V &b) noexcept { r = _mm_sub_epi8(a, b); }
  static void min_u(V &r, const V &a, const V &b) noexcept { r = _mm_min_epu8(a, b); }
  static void max_u(V &r, const V &a, const V &b) noexcept { r = _mm_max_epu8(a, b); }
  static unsigned mask(const V &a) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(a)); }
};

#define POSRE_AVX2 __attribute__((target("avx2")))
struct avx2_ops {
  using V = __m256i;
  using narrower = sse2_ops;
  static constexpr int kWidth = 32;
  POSRE_AVX2 static void splat(V &r, unsigned char c) noexcept {
    r = _mm256_set1_epi8(static_cast<char>(c));
  }
  POSRE_AVX2 static void load(V &r, const unsigned char *p) noexcept {
    r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  POSRE_AVX2 static void eq(V &r, const V &a, const V &b) noexcept { r = _mm256_cmpeq_epi8(a, b); }
  POSRE_AVX2 static void or_(V &r, const V &a, const V &b) noexcept { r = _mm256_or_si256(a, b); }
  POSRE_AVX2 static void and_(V &r, const V &a, const V &b) noexcept { r = _mm256_and_si256(a, b); }
  POSRE_AVX2 static void sub(V &r, const V &a, const V &b) noexcept { r = _mm256_sub_epi8(a, b); }
  POSRE_AVX2 static void min_u(V &r, const V &a, const V &b) noexcept { r = _mm256_min_epu8(a, b); }
  POSRE_AVX2 static void max_u(V &r, const V &a, const V &b) noexcept { r = _mm256_max_epu8(a, b); }
  POSRE_AVX2 static unsigned mask(const V &a) noexcept {
    return static_cast<unsigned>(_mm256_movemask_epi8(a));
  }
};


// Three byte values to compare with, each in every lane.
template <class W>
struct splat3 {
  typename W::V v0, v1, v2;
  explicit splat3(const unsigned char *set) noexcept {
    W::splat(v0, set[0]);
    W::splat(v1, set[1]);
    W::splat(v2, set[2]);
  }
};

// r = the lanes of x equal to one of s's bytes.
template <class W>
void eq_any(typename W::V &r, const typename W::V &x, const splat3<W> &s) noexcept {
  typename W::V e;
  W::eq(r, x, s.v0);
  W::eq(e, x, s.v1);
  W::or_(r, r, e);
  W::eq(e, x, s.v2);
  W::or_(r, r, e);
}

// With kHigh: adds the lanes holding kHighLead or above to a hit mask.
template <class W, bool kHigh>
struct high_stop {
  typename W::V v;
  high_stop() noexcept {
    if constexpr (kHigh) W::splat(v, kHighLead);
  }
  void add(typename W::V &hit, const typename W::V &x) const noexcept {
    if constexpr (kHigh) {
      typename W::V m;
      W::max_u(m, x, v);
      W::eq(m, m, x);
      W::or_(hit, hit, m);
    }
  }
};

// The first byte in [p, end) equal to one of set[0..3) (or, with kHigh,
// at least kHighLead), or null.
template <class W, bool kHigh = false>
const unsigned char *scan_bytes_vec(const unsigned char *p, const unsigned char *end,
                                    const unsigned char *set) noexcept {
  const splat3<W> s(set);
  const high_stop<W, kHigh> high;
  typename W::V x, hit;
  POSRE_ALIGN_LOOP();
  while (end - p >= W::kWidth) {
    W::load(x, p);
    eq_any<W>(hit, x, s);
    high.add(hit, x);
    const unsigned mask = W::mask(hit);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_bytes_portable<kHigh>(p, end, set);
  else
    return scan_bytes_vec<typename W::narrower, kHigh>(p, end, set);
}

// The first byte in [p, end) within [lo, lo + span], or null.
template <class W>
const unsigned char *scan_range_vec(const unsigned char *p, const unsigned char *end,
                                    unsigned char lo, unsigned char span) noexcept {
  typename W::V vlo, vspan, x, in;
  W::splat(vlo, lo);
  W::splat(vspan, span);
  POSRE_ALIGN_LOOP();
  while (end - p >= W::kWidth) {
    // x - lo <= span, unsigned: min(x - lo, span) == x - lo.
    W::load(x, p);
    W::sub(x, x, vlo);
    W::min_u(in, x, vspan);
    W::eq(in, in, x);
    const unsigned mask = W::mask(in);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_range_portable(p, end, lo, span);
  else
    return scan_range_vec<typename W::narrower>(p, end, lo, span);
}

// The first q in [p, end) with q[0] one of a[0..3) and q[delta] one of
// b[0..3) (or, with kHigh, q[0] at least kHighLead), or null.
template <class W, bool kHigh = false>
const unsigned char *scan_pair_vec(const unsigned char *p, const unsigned char *end,
                                   const unsigned char *a, const unsigned char *b,
                                   int delta) noexcept {
  const splat3<W> sa(a), sb(b);
  const high_stop<W, kHigh> high;
  typename W::V x, x0, ex, ey;
  POSRE_ALIGN_LOOP();
  while (end - p >= W::kWidth) {
    W::load(x0, p);
    eq_any<W>(ex, x0, sa);
    W::load(x, p + delta);
    eq_any<W>(ey, x, sb);
    W::and_(ex, ex, ey);
    high.add(ex, x0);
    const unsigned mask = W::mask(ex);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_pair_portable<kHigh>(p, end, a, b, delta);
  else
    return scan_pair_vec<typename W::narrower, kHigh>(p, end, a, b, delta);
}

// The pair scan where each position's bytes are the x with (x | or) ==
// value (one byte, or an ASCII letter in both cases): one comparison per
// position (with kHigh, q[0] at least kHighLead also stops it).
template <class W, bool kHigh = false>
const unsigned char *scan_pair_masked_vec(const unsigned char *p, const unsigned char *end,
                                          const re_prefilter *pf, int delta) noexcept {
  typename W::V va, ma, vb, mb, x0, x, y;
  W::splat(va, pf->scan_value);
  W::splat(ma, pf->scan_or);
  W::splat(vb, pf->pair_value);
  W::splat(mb, pf->pair_or);
  const high_stop<W, kHigh> high;
  POSRE_ALIGN_LOOP();
  while (end - p >= W::kWidth) {
    W::load(x0, p);
    W::load(y, p + delta);
    W::or_(x, x0, ma);
    W::or_(y, y, mb);
    W::eq(x, x, va);
    W::eq(y, y, vb);
    W::and_(x, x, y);
    high.add(x, x0);
    const unsigned mask = W::mask(x);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_pair_portable<kHigh>(p, end, pf->scan, pf->pair, delta);
  else
    return scan_pair_masked_vec<typename W::narrower, kHigh>(p, end, pf, delta);
}

// The reverse scans: the last byte in [begin, p) equal to one of
// set[0..3) (or within [lo, lo + span]), or null.
template <class W>
const unsigned char *scan_bytes_rev_vec(const unsigned char *begin, const unsigned char *p,
                                        const unsigned char *set) noexcept {
  const splat3<W> s(set);
  typename W::V x, hit;
  POSRE_ALIGN_LOOP();
  while (p - begin >= W::kWidth) {
    W::load(x, p - W::kWidth);
    eq_any<W>(hit, x, s);
    const unsigned mask = W::mask(hit);
    if (mask != 0) return p - W::kWidth + (31 - __builtin_clz(mask));
    p -= W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_bytes_rev_portable(begin, p, set);
  else
    return scan_bytes_rev_vec<typename W::narrower>(begin, p, set);
}

template <class W>
const unsigned char *scan_range_rev_vec(const unsigned char *begin, const unsigned char *p,
                                        unsigned char lo, unsigned char span) noexcept {
  typename W::V vlo, vspan, x, in;
  W::splat(vlo, lo);
  W::splat(vspan, span);
  POSRE_ALIGN_LOOP();
  while (p - begin >= W::kWidth) {
    W::load(x, p - W::kWidth);
    W::sub(x, x, vlo);
    W::min_u(in, x, vspan);
    W::eq(in, in, x);
    const unsigned mask = W::mask(in);
    if (mask != 0) return p - W::kWidth + (31 - __builtin_clz(mask));
    p -= W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_range_rev_portable(begin, p, lo, span);
  else
    return scan_range_rev_vec<typename W::narrower>(begin, p, lo, span);
}

// The reverse pair scan, for pairs whose positions compare once each
// (pair_masked).
template <class W>
const unsigned char *scan_pair_masked_rev_vec(const unsigned char *begin, const unsigned char *p,
                                              const re_prefilter *pf, int delta) noexcept {
  typename W::V va, ma, vb, mb, x, y;
  W::splat(va, pf->scan_value);
  W::splat(ma, pf->scan_or);
  W::splat(vb, pf->pair_value);
  W::splat(mb, pf->pair_or);
  POSRE_ALIGN_LOOP();
  while (p - begin >= W::kWidth) {
    W::load(x, p - W::kWidth);
    W::load(y, p - W::kWidth + delta);
    W::or_(x, x, ma);
    W::or_(y, y, mb);
    W::eq(x, x, va);
    W::eq(y, y, vb);
    W::and_(x, x, y);
    const unsigned mask = W::mask(x);
    if (mask != 0) return p - W::kWidth + (31 - __builtin_clz(mask));
    p -= W::kWidth;
  }
  if constexpr (std::is_void_v<typename W::narrower>)
    return scan_pair_rev_portable(begin, p, pf->scan, pf->pair, delta);
  else
    return scan_pair_masked_rev_vec<typename W::narrower>(begin, p, pf, delta);
}

// The entry points the dispatch below calls, one per scan and width.
const unsigned char *scan_bytes_sse2(const unsigned char *p, const unsigned char *end,
                                     const unsigned char *set) noexcept {
  return scan_bytes_vec<sse2_ops>(p, end, set);
}
const unsigned char *scan_range_sse2(const unsigned char *p, const unsigned char *end,
                                     unsigned char lo, unsigned char span) noexcept {
  return scan_range_vec<sse2_ops>(p, end, lo, span);
}
const unsigned char *scan_pair_sse2(const unsigned char *p, const unsigned char *end,
                                    const unsigned char *a, const unsigned char *b,
                                    int delta) noexcept {
  return scan_pair_vec<sse2_ops>(p, end, a, b, delta);
}
const unsigned char *scan_pair_masked_sse2(const unsigned char *p, const unsigned char *end,
                                           const re_prefilter *pf, int delta) noexcept {
  return scan_pair_masked_vec<sse2_ops>(p, end, pf, delta);
}
const unsigned char *scan_pair_masked_high_sse2(const unsigned char *p, const unsigned char *end,
                                                const re_prefilter *pf, int delta) noexcept {
  return scan_pair_masked_vec<sse2_ops, true>(p, end, pf, delta);
}
const unsigned char *scan_bytes_rev_sse2(const unsigned char *begin, const unsigned char *p,
                                         const unsigned char *set) noexcept {
  return scan_bytes_rev_vec<sse2_ops>(begin, p, set);
}
const unsigned char *scan_range_rev_sse2(const unsigned char *begin, const unsigned char *p,
                                         unsigned char lo, unsigned char span) noexcept {
  return scan_range_rev_vec<sse2_ops>(begin, p, lo, span);
}
const unsigned char *scan_pair_masked_rev_sse2(const unsigned char *begin, const unsigned char *p,
                                               const re_prefilter *pf, int delta) noexcept {
  return scan_pair_masked_rev_vec<sse2_ops>(begin, p, pf, delta);
}
const unsigned char *scan_bytes_high_sse2(const unsigned char *p, const unsigned char *end,
                                          const unsigned char *set) noexcept {
  return scan_bytes_vec<sse2_ops, true>(p, end, set);
}
const unsigned char *scan_pair_high_sse2(const unsigned char *p, const unsigned char *end,
                                         const unsigned char *a, const unsigned char *b,
                                         int delta) noexcept {
  return scan_pair_vec<sse2_ops, true>(p, end, a, b, delta);
}

#define POSRE_AVX2_ENTRY __attribute__((target("avx2"), flatten))
POSRE_AVX2_ENTRY const unsigned char *scan_bytes_avx2(const unsigned char *p,
                                                      const unsigned char *end,
                                                      const unsigned char *set) noexcept {
  return scan_bytes_vec<avx2_ops>(p, end, set);
}
POSRE_AVX2_ENTRY const unsigned char *scan_range_avx2(const unsigned char *p,
                                                      const unsigned char *end, unsigned char lo,
                                                      unsigned char span) noexcept {
  return scan_range_vec<avx2_ops>(p, end, lo, span);
}
POSRE_AVX2_ENTRY const unsigned char *scan_pair_avx2(const unsigned char *p,
                                                     const unsigned char *end,
                                                     const unsigned char *a,
                                                     const unsigned char *b, int delta) noexcept {
  return scan_pair_vec<avx2_ops>(p, end, a, b, delta);
}
POSRE_AVX2_ENTRY const unsigned char *scan_pair_masked_avx2(const unsigned char *p,
                                                            const unsigned char *end,
                                                            const re_prefilter *pf,
                                                            int delta) noexcept {
  return scan_pair_masked_vec<avx2_ops>(p, end, pf, delta);
}
POSRE_AVX2_ENTRY const unsigned char *scan_pair_masked_high_avx2(const unsigned char *p,
                                                                 const unsigned char *end,
                                                                 const re_prefilter *pf,
                                                                 int delta) noexcept {
  return scan_pair_masked_vec<avx2_ops, true>(p, end, pf, delta);
}
POSRE_AVX2_ENTRY const unsigned char *scan_bytes_rev_avx2(const unsigned char *begin,
                                                          const unsigned char *p,
                                                          const unsigned char *set) noexcept {
  return scan_bytes_rev_vec<avx2_ops>(begin, p, set);
}
POSRE_AVX2_ENTRY const unsigned char *scan_range_rev_avx2(const unsigned char *begin,
                                                          const unsigned char *p,
                                                          unsigned char lo,
                                                          unsigned char span) noexcept {
  return scan_range_rev_vec<avx2_ops>(begin, p, lo, span);
}
POSRE_AVX2_ENTRY const unsigned char *scan_pair_masked_rev_avx2(const unsigned char *begin,
                                                                const unsigned char *p,
                                                                const re_prefilter *pf,
                                                                int delta) noexcept {
  return scan_pair_masked_rev_vec<avx2_ops>(begin, p, pf, delta);
}
POSRE_AVX2_ENTRY const unsigned char *scan_bytes_high_avx2(const unsigned char *p,
                                                           const unsigned char *end,
                                                           const unsigned char *set) noexcept {
  return scan_bytes_vec<avx2_ops, true>(p, end, set);
}
POSRE_AVX2_ENTRY const unsigned char *scan_pair_high_avx2(const unsigned char *p,
                                                          const unsigned char *end,
                                                          const unsigned char *a,
                                                          const unsigned char *b,
                                                          int delta) noexcept {
  return scan_pair_vec<avx2_ops, true>(p, end, a, b, delta);
}
#undef POSRE_AVX2_ENTRY
#undef POSRE_AVX2
#endif

}  // namespace
}  // namespace prefilter_detail

// The first position q in [p, end) with q[0] one of the scan's bytes and
// q[delta] one of the pair's, or null; q + delta must be readable for
// every q < end.
const unsigned char *prefilter_scan_pair(const re_prefilter *pf, const unsigned char *p,
                                         const unsigned char *end, int delta) noexcept {
  if (p >= end) return nullptr;
  if (pf->pair_masked) {
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return pf->stop_high ? prefilter_detail::scan_pair_masked_high_avx2(p, end, pf, delta)
                             : prefilter_detail::scan_pair_masked_avx2(p, end, pf, delta);
      case re_prefilter::SCAN_SSE2:
        return pf->stop_high ? prefilter_detail::scan_pair_masked_high_sse2(p, end, pf, delta)
                             : prefilter_detail::scan_pair_masked_sse2(p, end, pf, delta);
#endif
      default:
        break;
    }
  }
  if (pf->stop_high) {
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return prefilter_detail::scan_pair_high_avx2(p, end, pf->scan, pf->pair, delta);
      case re_prefilter::SCAN_SSE2:
        return prefilter_detail::scan_pair_high_sse2(p, end, pf->scan, pf->pair, delta);
#endif
      default:
        return prefilter_detail::scan_pair_portable<true>(p, end, pf->scan, pf->pair, delta);
    }
  }
  switch (pf->scanner) {
#ifdef POSRE_X86
    case re_prefilter::SCAN_AVX2:
      return prefilter_detail::scan_pair_avx2(p, end, pf->scan, pf->pair, delta);
    case re_prefilter::SCAN_SSE2:
      return prefilter_detail::scan_pair_sse2(p, end, pf->scan, pf->pair, delta);
#endif
    default:
      return prefilter_detail::scan_pair_portable(p, end, pf->scan, pf->pair, delta);
  }
}

// The first position in [p, end) holding one of the scan's bytes, or null.
const unsigned char *prefilter_scan(const re_prefilter *pf, const unsigned char *p,
                                    const unsigned char *end) noexcept {
  if (p >= end) return nullptr;
  if (pf->kind == re_prefilter::BYTE_RANGE) {
    const unsigned char lo = pf->scan[0], span = static_cast<unsigned char>(pf->scan[1] - lo);
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return prefilter_detail::scan_range_avx2(p, end, lo, span);
      case re_prefilter::SCAN_SSE2:
        return prefilter_detail::scan_range_sse2(p, end, lo, span);
#endif
      default:
        return prefilter_detail::scan_range_portable(p, end, lo, span);
    }
  }
  if (pf->stop_high) {
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return prefilter_detail::scan_bytes_high_avx2(p, end, pf->scan);
      case re_prefilter::SCAN_SSE2:
        return prefilter_detail::scan_bytes_high_sse2(p, end, pf->scan);
#endif
      default:
        return prefilter_detail::scan_bytes_portable<true>(p, end, pf->scan);
    }
  }
  if (pf->nscan == 1)
    return static_cast<const unsigned char *>(memchr(p, pf->scan[0], static_cast<size_t>(end - p)));
  switch (pf->scanner) {
#ifdef POSRE_X86
    case re_prefilter::SCAN_AVX2:
      return prefilter_detail::scan_bytes_avx2(p, end, pf->scan);
    case re_prefilter::SCAN_SSE2:
      return prefilter_detail::scan_bytes_sse2(p, end, pf->scan);
#endif
    default:
      return prefilter_detail::scan_bytes_portable(p, end, pf->scan);
  }
}

// The last position in [begin, p) holding one of the scan's bytes (or in
// its range), or null.
const unsigned char *prefilter_scan_rev(const re_prefilter *pf, const unsigned char *begin,
                                        const unsigned char *p) noexcept {
  if (p <= begin) return nullptr;
  if (pf->kind == re_prefilter::BYTE_RANGE) {
    const unsigned char lo = pf->scan[0], span = static_cast<unsigned char>(pf->scan[1] - lo);
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return prefilter_detail::scan_range_rev_avx2(begin, p, lo, span);
      case re_prefilter::SCAN_SSE2:
        return prefilter_detail::scan_range_rev_sse2(begin, p, lo, span);
#endif
      default:
        return prefilter_detail::scan_range_rev_portable(begin, p, lo, span);
    }
  }
  if (pf->nscan == 1)
    return static_cast<const unsigned char *>(
        memrchr(begin, pf->scan[0], static_cast<size_t>(p - begin)));
  switch (pf->scanner) {
#ifdef POSRE_X86
    case re_prefilter::SCAN_AVX2:
      return prefilter_detail::scan_bytes_rev_avx2(begin, p, pf->scan);
    case re_prefilter::SCAN_SSE2:
      return prefilter_detail::scan_bytes_rev_sse2(begin, p, pf->scan);
#endif
    default:
      return prefilter_detail::scan_bytes_rev_portable(begin, p, pf->scan);
  }
}

// The last position q in [begin, p) with q[0] one of the scan's bytes and
// q[delta] one of the pair's, or null; q + delta must be readable for
// every q < p.
const unsigned char *prefilter_scan_pair_rev(const re_prefilter *pf, const unsigned char *begin,
                                             const unsigned char *p, int delta) noexcept {
  if (p <= begin) return nullptr;
  if (pf->pair_masked) {
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return prefilter_detail::scan_pair_masked_rev_avx2(begin, p, pf, delta);
      case re_prefilter::SCAN_SSE2:
        return prefilter_detail::scan_pair_masked_rev_sse2(begin, p, pf, delta);
#endif
      default:
        break;
    }
  }
  return prefilter_detail::scan_pair_rev_portable(begin, p, pf->scan, pf->pair, delta);
}

// ---------------------------------------------------------------------------
// Choosing a prefilter.
// ---------------------------------------------------------------------------

namespace prefilter_detail {
namespace {

// A single-byte literal scan turns to the pair scan when its candidates
// come more often than once per kPairSkip bytes.
constexpr long long kPairSkip = 512;

// The byte that every consuming node of `nodes` accepts, when they are all
// plain characters of one byte and nothing else can happen there (no end of
// pattern or back-reference); -1 otherwise;
// kAnyByte when the only consuming node is a period in a single-byte
// locale (one byte, whichever: the position is not compared), or with
// `chars` in any locale (one character).
constexpr int kAnyByte = 256;
int sole_character(const re_dfa_t *dfa, const re_node_set *nodes, bool chars) noexcept {
  int byte = -1;
  for (int i = 0; i < nodes->nelem; ++i) {
    // Constraints (anchors, and the characters they guard) only narrow
    // what matches here: the DFA checks them at each candidate.  An anchor's
    // closure holds what follows it.
    const re_token_t *tok = &dfa->nodes[nodes->elems[i]];
    switch (tok->type) {
      case OP_OPEN_SUBEXP:
      case OP_CLOSE_SUBEXP:
      case OP_ALT:
      case OP_DUP_ASTERISK:
      case ANCHOR:
        continue;
      case CHARACTER:
        if (byte >= 0 && byte != tok->opr.c) return -1;
        byte = tok->opr.c;
        continue;
      case OP_PERIOD:
        if ((dfa->mb_cur_max != 1 && !chars) || (byte >= 0 && byte != kAnyByte)) return -1;
        byte = kAnyByte;
        continue;
      default:
        return -1;
    }
  }
  return byte;
}

// Whether the byte set forms[0..n) is the x with (x | *or_mask) ==
// *value: one byte, or two that differ in bit 0x20 only (a letter in
// both cases).
bool masked_form(const unsigned char *forms, int n, unsigned char *value,
                 unsigned char *or_mask) noexcept {
  if (n == 1) {
    *value = forms[0];
    *or_mask = 0;
    return true;
  }
  if (n == 2 && (forms[0] ^ forms[1]) == 0x20) {
    *value = static_cast<unsigned char>(forms[0] | 0x20);
    *or_mask = 0x20;
    return true;
  }
  return false;
}

// Fills the masked form of the pair scan when both positions have one.
void choose_pair_masks(re_prefilter *pf) noexcept {
  pf->pair_masked = pf->pair_offset >= 0 &&
                    masked_form(pf->scan, pf->nscan, &pf->scan_value, &pf->scan_or) &&
                    masked_form(pf->pair, pf->npair, &pf->pair_value, &pf->pair_or);
}

// The literal position with the rarest folded forms (at most three),
// other than `not_this`; -1 when none.  `spread` prefers positions at
// least two away from not_this (neighbouring bytes go together in text).
int rarest_position(const re_prefilter *pf, const fold_inverse *inv, int not_this) noexcept {
  int best = -1, best_score = 1 << 30;
  for (int k = 0; k < pf->nlit; ++k) {
    if (k == not_this || (pf->wild >> k & 1)) continue;
    unsigned char forms[3];
    const int n = folded_bytes(inv, pf->lit[k], forms);
    if (n == 0 || n > 3) continue;
    int score = 0;
    for (int j = 0; j < n; ++j) score += byte_commonness(forms[j]);
    if (not_this >= 0 && (k == not_this - 1 || k == not_this + 1)) score += 40;
    if (score < best_score) {
      best_score = score;
      best = k;
    }
  }
  return best;
}

// The nodes of every initial state (one per context of the start).
reg_errcode_t initial_nodes(const re_dfa_t *dfa, re_node_set *out) noexcept {
  reg_errcode_t err = re_node_set_init_copy(out, &dfa->init_state->nodes);
  const re_dfastate_t *const others[] = {dfa->init_state_word, dfa->init_state_nl,
                                         dfa->init_state_begbuf};
  for (const re_dfastate_t *other : others)
    if (err == REG_NOERROR && other != dfa->init_state) err = re_node_set_merge(out, &other->nodes);
  if (err != REG_NOERROR) re_node_set_free(out);
  return err;
}

// Moves the walk of a literal on by one character: *cur becomes the
// closures the characters and periods of *cur lead to.
reg_errcode_t literal_step(const re_dfa_t *dfa, re_node_set *cur) noexcept {
  re_node_set next;
  re_node_set_init_empty(&next);
  reg_errcode_t err = REG_NOERROR;
  for (int i = 0; i < cur->nelem && err == REG_NOERROR; ++i) {
    const int node = cur->elems[i];
    const int type = dfa->nodes[node].type;
    if ((type != CHARACTER && type != OP_PERIOD) || dfa->nexts[node] < 0) continue;
    err = re_node_set_merge(&next, &dfa->eclosures[dfa->nexts[node]]);
  }
  re_node_set_free(cur);
  *cur = next;
  return err;
}

// Walks the literal every match begins with, in any context, from the
// initial states into pf->lit, nlit and wild: bytes, or with `chars`
// (UTF-8) ASCII characters, and periods where they are single positions
// (any byte in a single-byte locale, any character with `chars`).
// Trailing periods are dropped.
reg_errcode_t walk_literal(const re_dfa_t *dfa, re_prefilter *pf, bool chars) noexcept {
  pf->nlit = 0;
  pf->wild = 0;
  re_node_set cur;
  reg_errcode_t err = initial_nodes(dfa, &cur);
  if (err != REG_NOERROR) return err;
  while (pf->nlit < re_prefilter::kMaxLiteral) {
    const int c = sole_character(dfa, &cur, chars);
    if (c < 0 || (chars && c >= 0x80 && c != kAnyByte)) break;
    if (c == kAnyByte) pf->wild |= uint32_t(1) << pf->nlit;
    pf->lit[pf->nlit++] = static_cast<unsigned char>(c);
    err = literal_step(dfa, &cur);
    if (err != REG_NOERROR) break;
  }
  re_node_set_free(&cur);
  while (pf->nlit > 0 && (pf->wild >> (pf->nlit - 1) & 1)) pf->wild &= ~(uint32_t(1) << --pf->nlit);
  return err;
}

// Walks the literal every match begins with as whole UTF-8 characters
// (REG_ICASE under UTF-8): into pf->wide, nwide and wide_wild, each
// character's pattern bytes (folded by the compiler) decoded to a code
// point, periods where they are single positions.  Stops at anything
// walk_literal stops at, in the middle of a character that is not valid
// UTF-8, and at characters from U+100000 up (their folding is not
// learnt).  Trailing periods are dropped; nwide stays 0 when every
// character is ASCII or a period (walk_literal's record serves those).
reg_errcode_t walk_wide(const re_dfa_t *dfa, re_prefilter *pf) noexcept {
  pf->nwide = 0;
  pf->wide_wild = 0;
  re_node_set cur;
  reg_errcode_t err = initial_nodes(dfa, &cur);
  if (err != REG_NOERROR) return err;
  int n = 0;
  uint32_t cp = 0;
  unsigned char st = kUtf8Boundary;
  bool any_wide = false;
  while (n < re_prefilter::kMaxLiteral) {
    const int c = sole_character(dfa, &cur, true);
    if (c < 0) break;
    if (c == kAnyByte) {
      if (st != kUtf8Boundary) break;
      pf->wide_wild |= uint32_t(1) << n;
      pf->wide[n++] = 0;
    } else {
      const unsigned char b = static_cast<unsigned char>(c);
      const unsigned char next = utf8_decode_step(st, b);
      if (next == kUtf8Invalid || (st == kUtf8Boundary && b >= kHighLead)) break;
      const uint32_t lead_bits = b < 0x80 ? b : b & (b < 0xe0 ? 0x1fu : b < 0xf0 ? 0x0fu : 0x07u);
      cp = st == kUtf8Boundary ? lead_bits : (cp << 6) | (b & 0x3fu);
      st = next;
      if (st == kUtf8Boundary) {
        if (cp >= 0x80) any_wide = true;
        pf->wide[n++] = cp;
      }
    }
    err = literal_step(dfa, &cur);
    if (err != REG_NOERROR) break;
  }
  re_node_set_free(&cur);
  while (n > 0 && (pf->wide_wild >> (n - 1) & 1)) pf->wide_wild &= ~(uint32_t(1) << --n);
  pf->nwide = any_wide && err == REG_NOERROR ? n : 0;
  if (pf->nwide == 0) pf->wide_wild = 0;
  return err;
}

}  // namespace
}  // namespace prefilter_detail

reg_errcode_t prefilter_choose(const regex_t *preg, re_dfa_t *dfa) noexcept {
  re_prefilter *pf = &dfa->prefilter;
  memset(pf, 0, sizeof *pf);
  const re_dfastate_t *init = dfa->init_state;
  if (init == nullptr || dfa->init_state_word == nullptr || dfa->init_state_nl == nullptr ||
      dfa->init_state_begbuf == nullptr)
    return REG_NOERROR;
  const bool icase = (preg->syntax & RE_IGNORE_CASE) != 0;
  // Case folding under a multi-byte locale: only UTF-8, and only the
  // character literal (completed at search time).
  const bool utf8 = dfa->mb_cur_max > 1 && dfa->is_utf8;
  if (icase && dfa->mb_cur_max > 1 && !utf8) return REG_NOERROR;
  pf->icase = icase;
#ifdef POSRE_X86
  pf->scanner = __builtin_cpu_supports("avx2") ? re_prefilter::SCAN_AVX2 : re_prefilter::SCAN_SSE2;
#else
  pf->scanner = re_prefilter::SCAN_PORTABLE;
#endif

  // A subject byte as the matcher compares it with a pattern byte: the
  // byte model's folding (identity unless single-byte REG_ICASE here).
  memcpy(pf->fold, dfa->bytes.fold, sizeof pf->fold);
  pf->pair_offset = -1;
  reg_errcode_t err;
  if (utf8) {
    // The character literal, where folding or a period (a character of
    // any length) keeps the byte literal from serving.
    err = prefilter_detail::walk_literal(dfa, pf, true);
    if (err != REG_NOERROR) return err;
    const uint32_t all = pf->nlit >= 32 ? ~uint32_t(0) : (uint32_t(1) << pf->nlit) - 1;
    // Under REG_ICASE the literal's characters above 0x7f too (completed
    // at search time as well).
    if (icase) {
      err = prefilter_detail::walk_wide(dfa, pf);
      if (err != REG_NOERROR) return err;
      if (pf->nwide > 0) {
        pf->kind = re_prefilter::CHARS;
        return REG_NOERROR;
      }
    }
    // Under REG_ICASE one letter will do: no other prefilter serves there.
    if ((icase || pf->wild != 0) && pf->nlit >= (icase ? 1 : 2) && (pf->wild & all) != all) {
      pf->kind = re_prefilter::CHARS;
      if (icase) return REG_NOERROR;
      prefilter_fold_forms(pf, pf);
      if (pf->kind == re_prefilter::CHARS) return REG_NOERROR;
    }
    if (icase) {
      memset(pf, 0, sizeof *pf);
      return REG_NOERROR;
    }
    pf->kind = re_prefilter::NONE;
    pf->pair_offset = -1;
  }
  // The literal every match begins with.
  err = prefilter_detail::walk_literal(dfa, pf, false);
  if (err != REG_NOERROR) return err;
  if (pf->nlit >= 2) {
    // Scan for the rarest byte of the literal, in all its folded forms,
    // and, when the literal has another such byte, for that one too.
    prefilter_detail::fold_inverse inv;
    prefilter_detail::invert_fold(pf->fold, &inv);
    const int best = prefilter_detail::rarest_position(pf, &inv, -1);
    if (best >= 0) {
      int first = best, second = rarest_position(pf, &inv, best);
      if (second >= 0 && second < first) std::swap(first, second);
      pf->scan_offset = first;
      pf->nscan = prefilter_detail::folded_bytes(&inv, pf->lit[first], pf->scan);
      for (int j = pf->nscan; j < 3; ++j) pf->scan[j] = pf->scan[0];
      if (second >= 0) {
        pf->pair_offset = second;
        pf->npair = folded_bytes(&inv, pf->lit[second], pf->pair);
        for (int j = pf->npair; j < 3; ++j) pf->pair[j] = pf->pair[0];
      }
      prefilter_detail::choose_pair_masks(pf);
      pf->kind = re_prefilter::LITERAL;
      return REG_NOERROR;
    }
  }
  pf->nlit = 0;
  pf->wild = 0;

  // Otherwise the bytes a match can begin with, when there are few.
  char first[256];
  memset(first, 0, sizeof first);
  regex_t view = *preg;
  view.can_be_null = 0;
  re_compile_fastmap_iter(&view, init, first);
  const re_dfastate_t *const others[] = {dfa->init_state_word, dfa->init_state_nl,
                                         dfa->init_state_begbuf};
  for (const re_dfastate_t *other : others)
    if (other != init) re_compile_fastmap_iter(&view, other, first);
  if (view.can_be_null) return REG_NOERROR;
  int n = 0, lo = -1, hi = -1;
  for (int b = 0; b < 256; ++b) {
    if (!first[b]) continue;
    if (lo < 0) lo = b;
    hi = b;
    if (n < 3) pf->scan[n] = static_cast<unsigned char>(b);
    ++n;
  }
  if (n == 0) return REG_NOERROR;
  // A set of strings one of which begins every match (literals.cpp),
  // unless rare first bytes serve: one that is no lower-case letter (the
  // C library's memchr), or up to three that are no letters or digits
  // (where such bytes are absent the byte scans run about three times as
  // fast as the set's).
  int commonest = 0;
  for (int j = 0; j < n && j < 3; ++j) {
    const int c = prefilter_detail::byte_commonness(pf->scan[j]);
    if (c > commonest) commonest = c;
  }
  if (!(n == 1 && commonest <= 20) && !(n <= 3 && commonest <= 10)) {
    err = literals_choose(dfa, pf);
    if (err != REG_NOERROR || pf->kind == re_prefilter::LITERALS) return err;
  }
  if (n > 3) {
    // More bytes: one range holding them all, when it misses the bytes
    // that fill ordinary text (lower-case letters, space, newline).
    const bool busy = lo <= 'z' && hi >= 'a';
    if (busy || (lo <= ' ' && hi >= ' ') || (lo <= '\n' && hi >= '\n')) return REG_NOERROR;
    pf->kind = re_prefilter::BYTE_RANGE;
    pf->scan[0] = static_cast<unsigned char>(lo);
    pf->scan[1] = static_cast<unsigned char>(hi);
    pf->nscan = 2;
    return REG_NOERROR;
  }
  pf->nscan = n;
  for (int j = n; j < 3; ++j) pf->scan[j] = pf->scan[0];
  pf->kind = re_prefilter::FIRST_BYTES;
  return REG_NOERROR;
}

// ---------------------------------------------------------------------------
// Character literals under UTF-8 (CHARS): ASCII characters and periods
// (and, under REG_ICASE, other characters: the wide literal below).
// A period takes one character of any length, and under REG_ICASE the
// search folds each character of the subject (upper case where the locale
// calls it lower case) before comparing, so a literal byte may be met by
// several ASCII bytes and by characters of other lengths (U+0131 and
// U+017F fold to I and S in most locales).  prefilter_fold_forms learns
// those from the locale once; the scan looks only at positions where
// nothing but ASCII bytes can stand, verifies the rest of the literal
// where the text is ASCII, and goes back by characters.  A candidate is a
// position at or before the start of a possible match, at a character
// boundary in valid UTF-8.
// ---------------------------------------------------------------------------

namespace prefilter_detail {
namespace {

// A position at or before the start of the n characters that end at pos:
// each step goes back one byte and over at most five continuation bytes
// (a character is at most six bytes long, and only its first byte is not
// a continuation byte).  Exact in valid UTF-8.
int back_chars(const unsigned char *subject, int pos, int n) noexcept {
  for (; n > 0 && pos > 0; --n) {
    --pos;
    for (int skip = 0; skip < kUtf8MaxLength - 1 && pos > 0 && (subject[pos] & 0xc0) == 0x80;
         ++skip)
      --pos;
  }
  return pos;
}

// Whether a byte from kHighLead up lies in the six bytes before pos: the
// character that ends at pos may then be one whose folding is not known.
bool high_lead_before(const unsigned char *subject, int pos) noexcept {
  for (int i = 1; i <= kUtf8MaxLength && pos - i >= 0; ++i)
    if (subject[pos - i] >= kHighLead) return true;
  return false;
}

// The literal's character scan_offset is the ASCII byte at h: -1 when the
// text around it rules a match out, else a position at or before the
// match's start (exactly the start when the characters before h are
// ASCII).  Only ASCII bytes are compared (with anything at a period); a
// character above 0x7f ends the check, or rules the match out where the
// literal takes ASCII only.
int chars_start(const re_prefilter *pf, const unsigned char *subject, int length,
                 int h) noexcept {
  const int k = pf->scan_offset;
  int cur = h;
  for (int i = k - 1; i >= 0; --i) {
    if (cur == 0) return -1;
    const unsigned char b = subject[cur - 1];
    if (b < 0x80) {
      if (!(pf->wild >> i & 1) && pf->fold[b] != pf->lit[i]) return -1;
      --cur;
      continue;
    }
    if ((pf->fixed >> i & 1) && !(pf->stop_high && high_lead_before(subject, cur))) return -1;
    cur = back_chars(subject, cur, i + 1);
    break;
  }
  int f = h + 1;
  for (int i = k + 1; i < pf->nlit; ++i, ++f) {
    if (f >= length) return -1;
    const unsigned char b = subject[f];
    if (b < 0x80) {
      if (!(pf->wild >> i & 1) && pf->fold[b] != pf->lit[i]) return -1;
      continue;
    }
    if ((pf->fixed >> i & 1) && !(pf->stop_high && b >= kHighLead)) return -1;
    break;
  }
  return cur;
}

int chars_next(const re_prefilter *pf, const unsigned char *subject, int length, int from,
                int to, prefilter_state *state) noexcept {
  const int k = pf->scan_offset;
  const int k2 = pf->pair_offset;
  const int reach = k2 > k ? k2 : k;
  // Character `reach` of a match that starts before `to` begins before
  // to + 6 * reach; so does a character above U+FFFFF among the scanned
  // ones.
  const long long far = static_cast<long long>(to) + static_cast<long long>(kUtf8MaxLength) * reach;
  const unsigned char *const lim = subject + (far < length ? far : length);
  const unsigned char *q = subject + from + k;
  int cand = -1;
  while (q < lim) {
    const unsigned char *hit;
    if (k2 >= 0) {
      const int delta = k2 - k;
      const unsigned char *pair_lim = subject + length - delta;
      if (pair_lim > lim) pair_lim = lim;
      hit = q < pair_lim ? prefilter_scan_pair(pf, q, pair_lim, delta) : nullptr;
      // Where the partner would lie beyond the subject, only the bytes
      // from kHighLead up still stop the scan.
      for (const unsigned char *t = q > pair_lim ? q : pair_lim;
           pf->stop_high && hit == nullptr && t < lim; ++t)
        if (*t >= kHighLead) hit = t;
    } else {
      hit = prefilter_scan(pf, q, lim);
    }
    if (hit == nullptr) break;
    ++state->candidates;
    const int h = static_cast<int>(hit - subject);
    int c = pf->stop_high && *hit >= kHighLead ? back_chars(subject, h, reach)
                                               : chars_start(pf, subject, length, h);
    if (c >= 0) {
      if (c < from) c = from;
      if (c < to) {
        cand = c;
        break;
      }
    }
    q = hit + 1;
  }
  state->skipped += (cand >= 0 ? cand : to) - from;
  return cand;
}

// ---------------------------------------------------------------------------
// The wide literal (characters above 0x7f under REG_ICASE).  A subject
// character x meets pattern character p when fold(x) == p, fold(x) being
// towupper(x) where the locale calls x lower case and x otherwise (the
// input buffer's and the scan's rule; p was folded so by the compiler).
// The forms of each literal character are learnt by the one enumeration;
// a run of characters whose forms have one length each spans a fixed
// number of bytes, and each byte of it takes a few values: the scan looks
// for one or two of those bytes (as the literal prefix does), decodes the
// characters of the run and those around it and checks them against
// their forms, and goes back by characters to the start.  Bytes from
// kHighLead up stop the scan too (characters not learnt could be forms).
// Cost: the completion adds a comparison per folded character to the
// enumeration; a candidate costs the decoding of at most the literal's
// characters.
// ---------------------------------------------------------------------------

constexpr int kMaxForms = re_prefilter_forms::kMaxForms;

int utf8_length(uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

void utf8_encode(uint32_t cp, unsigned char *out) noexcept {
  const int n = utf8_length(cp);
  if (n == 1) {
    out[0] = static_cast<unsigned char>(cp);
    return;
  }
  for (int i = n - 1; i > 0; --i, cp >>= 6)
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  static constexpr unsigned char lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
  out[0] = static_cast<unsigned char>(lead[n] | cp);
}

// The longest run of fixed-length characters in a window of the literal,
// in bytes.
constexpr int kMaxWindow = 64;

// Completes the wide literal of r into r (true), or leaves it (false):
// the forms of each character, the best run and its scanned offsets.
bool complete_wide(re_prefilter *r) noexcept {
  // The forms: every x below U+100000 with fold(x) equal to a literal
  // character.  A filter on the low ten bits of the literal's characters
  // keeps the enumeration to about one towupper per character.  Without
  // memory for them the record stays incomplete (no prefilter).
  static_assert(re_prefilter_forms::kMaxLiteral == re_prefilter::kMaxLiteral);
  re_prefilter_forms *fm = re_calloc<re_prefilter_forms>(1);
  if (fm == nullptr) return false;
  r->wide_forms = fm;
  int nforms[re_prefilter::kMaxLiteral] = {};
  uint64_t filter[16] = {};
  for (int i = 0; i < r->nwide; ++i)
    if (!(r->wide_wild >> i & 1))
      filter[(r->wide[i] >> 6) & 15] |= uint64_t(1) << (r->wide[i] & 63);
  for (wint_t x = 0; x < 0x100000; ++x) {
    if (x == 0xd800) x = 0xe000;  // surrogates are no UTF-8 characters
    const wint_t up = towupper(x);
    wint_t t = x;
    if (up != x && iswlower(x)) t = up;
    if (!(filter[(t >> 6) & 15] >> (t & 63) & 1)) continue;
    for (int i = 0; i < r->nwide; ++i) {
      if ((r->wide_wild >> i & 1) || r->wide[i] != t) continue;
      if (nforms[i] < kMaxForms) fm->forms[i][nforms[i]] = static_cast<uint32_t>(x);
      if (nforms[i] <= kMaxForms) ++nforms[i];
    }
  }
  // The length of each character's forms, or 0 when it has none, too
  // many, or forms of several lengths (a period: any).
  int len[re_prefilter::kMaxLiteral];
  for (int i = 0; i < r->nwide; ++i) {
    len[i] = 0;
    fm->nforms[i] = 0;
    if ((r->wide_wild >> i & 1) || nforms[i] == 0 || nforms[i] > kMaxForms) continue;
    fm->nforms[i] = static_cast<unsigned char>(nforms[i]);
    len[i] = utf8_length(fm->forms[i][0]);
    for (int f = 1; f < nforms[i]; ++f)
      if (utf8_length(fm->forms[i][f]) != len[i]) len[i] = 0;
  }
  // Every run [a, b) of such characters that fits a window, and in each
  // the rarest offset (at most three values) or the rarest two, as for
  // the literal prefix.
  int best = 1 << 30, best_a = -1, best_b = -1, best_w = 0, best_first = -1, best_second = -1;
  unsigned char best_vals[2][3] = {};
  int best_nvals[2] = {};
  for (int a = 0; a < r->nwide; ++a) {
    if (len[a] == 0) continue;
    unsigned char vals[kMaxWindow][kMaxForms];
    int nvals[kMaxWindow];
    int score[kMaxWindow];
    int w = 0, b = a;
    for (; b < r->nwide && len[b] != 0 && w + len[b] <= kMaxWindow; ++b) {
      for (int o = 0; o < len[b]; ++o) nvals[w + o] = 0;
      for (int f = 0; f < nforms[b]; ++f) {
        unsigned char enc[4];
        utf8_encode(fm->forms[b][f], enc);
        for (int o = 0; o < len[b]; ++o) {
          int v = 0;
          while (v < nvals[w + o] && vals[w + o][v] != enc[o]) ++v;
          if (v == nvals[w + o]) vals[w + o][nvals[w + o]++] = enc[o];
        }
      }
      w += len[b];
    }
    for (int o = 0; o < w; ++o) {
      score[o] = -1;
      if (nvals[o] > 3) continue;
      score[o] = 0;
      for (int v = 0; v < nvals[o]; ++v) score[o] += byte_commonness(vals[o][v]);
    }
    for (int o = 0; o < w; ++o) {
      if (score[o] < 0) continue;
      int second = -1, s = score[o] * 4;  // a single position counts as a weak pair
      // Neighbouring ASCII bytes go together in text; a lead byte and the
      // continuation byte after it narrow each other (the lead says the
      // script, the continuation the letter), so that pair is not marked
      // down, and wins a tie with its continuation byte alone.
      for (int o2 = o + 1; o2 < w; ++o2) {
        if (score[o2] < 0) continue;
        const bool within = nvals[o2] > 0 && vals[o2][0] >= 0x80 && vals[o2][0] < 0xc0;
        const int pair = score[o] + score[o2] + (o2 == o + 1 && !within ? 40 : 0);
        if (pair < s || (pair == s && within && o2 == o + 1)) s = pair, second = o2;
      }
      if (s >= best) continue;
      best = s;
      best_a = a, best_b = b, best_w = w, best_first = o, best_second = second;
      best_nvals[0] = nvals[o];
      memcpy(best_vals[0], vals[o], 3);
      best_nvals[1] = second >= 0 ? nvals[second] : 0;
      if (second >= 0) memcpy(best_vals[1], vals[second], 3);
    }
  }
  if (best_a < 0) return false;
  r->window = true;
  r->win_first = static_cast<unsigned char>(best_a);
  r->win_end = static_cast<unsigned char>(best_b);
  r->win_len = static_cast<unsigned char>(best_w);
  r->scan_offset = best_first;
  r->nscan = static_cast<unsigned char>(best_nvals[0]);
  for (int v = 0; v < 3; ++v) r->scan[v] = best_vals[0][v < r->nscan ? v : 0];
  r->pair_offset = best_second;
  r->npair = static_cast<unsigned char>(best_nvals[1]);
  for (int v = 0; v < 3 && best_second >= 0; ++v)
    r->pair[v] = best_vals[1][v < r->npair ? v : 0];
  choose_pair_masks(r);
  r->stop_high = true;
  r->kind = re_prefilter::CHARS;
  return true;
}

// The first high byte (kHighLead and up) in [p, end), or -1.
int high_byte(const unsigned char *subject, int p, int end) noexcept {
  for (; p < end; ++p)
    if (subject[p] >= kHighLead) return p;
  return -1;
}

// The character the decoder reads at [p, end) when it is valid, below
// U+100000 and ends within `end`: its code point; else -1 (*n untouched).
long decode_at(const unsigned char *subject, int p, int end, int *n) noexcept {
  unsigned char st = kUtf8Boundary;
  uint32_t cp = 0;
  for (int i = 0; p + i < end && i < 4; ++i) {
    const unsigned char b = subject[p + i];
    if (i == 0 && b >= kHighLead) return -1;
    st = utf8_decode_step(st, b);
    if (st == kUtf8Invalid) return -1;
    cp = i == 0 ? (b < 0x80 ? b : b & (b < 0xe0 ? 0x1fu : b < 0xf0 ? 0x0fu : 0x07u))
                : (cp << 6) | (b & 0x3fu);
    if (st == kUtf8Boundary) {
      *n = i + 1;
      return static_cast<long>(cp);
    }
  }
  return -1;
}

bool is_form(const re_prefilter *pf, int i, long x) noexcept {
  const re_prefilter_forms *fm = pf->wide_forms;
  for (int f = 0; f < fm->nforms[i]; ++f)
    if (fm->forms[i][f] == static_cast<uint32_t>(x)) return true;
  return false;
}

// A window hit whose run starts at ws: -1 when the text rules a match
// out, else back_chars(ws, win_first), at or before the match's start.
// The run's characters must be forms (any failure rules it out: a match
// whose run holds only learnt forms has them there); the characters after
// it and before it are verified while they decode as characters with
// known forms, and the rest is left to the matcher.  An invalid byte is
// a character of its own and meets no literal character, but the check
// only stops there.
int wide_start(const re_prefilter *pf, const unsigned char *subject, int length,
               int ws) noexcept {
  const int a = pf->win_first;
  int p = ws;
  for (int i = a; i < pf->win_end; ++i) {
    int n = 0;
    const long x = decode_at(subject, p, length, &n);
    if (x < 0 || !is_form(pf, i, x)) return -1;
    p += n;
  }
  for (int i = pf->win_end; i < pf->nwide; ++i) {
    if (p >= length) return -1;
    int n = 0;
    const long x = decode_at(subject, p, length, &n);
    if (x < 0) break;
    if (!(pf->wide_wild >> i & 1)) {
      if (pf->wide_forms->nforms[i] == 0) break;
      if (!is_form(pf, i, x)) return -1;
    }
    p += n;
  }
  // Backwards: the character that ends at p begins at the last byte
  // before it that is no continuation byte, at most three back.
  p = ws;
  int i = a - 1;
  for (; i >= 0 && !(pf->wide_wild >> i & 1) && pf->wide_forms->nforms[i] != 0; --i) {
    if (p == 0) return -1;
    int q = p - 1;
    while (q > 0 && q > p - 4 && (subject[q] & 0xc0) == 0x80) --q;
    int n = 0;
    const long x = decode_at(subject, q, p, &n);
    if (x < 0 || q + n != p) break;
    if (!is_form(pf, i, x)) return -1;
    p = q;
  }
  return back_chars(subject, p, i + 1);
}

// The first candidate start in [from, to) of a completed wide record, or
// -1.  Two kinds of stop: a window hit h, whose run starts at ws = h -
// scan_offset and which proposes back_chars(ws, win_first) when the text
// there verifies (wide_start), and a high byte h, which may be the lead of
// an unlearnt form of any character of the run and proposes back_chars(h
// + 1, win_end): back over the character at h and win_end - 1 more.  Both
// are monotonic in h and at or before the start of every match whose stop
// is at h or later, and so across the kinds: a high byte before a
// verified run lies before the run's start, and for a high byte after one
// (within 6 * win_end bytes, where it could belong to a match that starts
// earlier) the smaller of the two is proposed.
int wide_next(const re_prefilter *pf, const unsigned char *subject, int length, int from,
              int to, prefilter_state *state) noexcept {
  const int a = pf->win_first, b = pf->win_end;
  const int k = pf->scan_offset, k2 = pf->pair_offset;
  // A match that starts before `to` has its run's start before to + 6 *
  // a, and the high leads of its run's characters before to + 6 * b.
  const long long far =
      static_cast<long long>(to) + static_cast<long long>(kUtf8MaxLength) * b + k;
  const int lim = static_cast<int>(far < length ? far : length);
  int cand = -1;
  // A run starts at from + a or later, and so do the high leads in it;
  // its scanned byte lies k bytes on.
  int q = a < lim - from ? from + a : lim;
  const int pre_end = k < lim - q ? q + k : lim;
  int hi = q < pre_end ? high_byte(subject, q, pre_end) : -1;
  if (q < pre_end) q = pre_end;
  while (cand < 0) {
    int h;
    if (hi >= 0) {
      h = hi;
      hi = -1;
    } else {
      if (q >= lim) break;
      const unsigned char *hit;
      if (k2 >= 0) {
        const int delta = k2 - k;
        const int pair_lim = length - delta < lim ? length - delta : lim;
        hit = q < pair_lim ? prefilter_scan_pair(pf, subject + q, subject + pair_lim, delta)
                           : nullptr;
        // Where the partner would lie beyond the subject, only the bytes
        // from kHighLead up still stop the scan.
        if (hit == nullptr) {
          const int t = high_byte(subject, q > pair_lim ? q : pair_lim, lim);
          if (t >= 0) hit = subject + t;
        }
      } else {
        hit = prefilter_scan(pf, subject + q, subject + lim);
      }
      if (hit == nullptr) break;
      h = static_cast<int>(hit - subject);
      q = h + 1;
    }
    ++state->candidates;
    int c;
    if (subject[h] >= kHighLead) {
      c = back_chars(subject, h + 1, b);
    } else {
      if (h - k < 0) continue;
      c = wide_start(pf, subject, length, h - k);
      if (c < 0) continue;
      const long long ahead =
          static_cast<long long>(h) + 1 + static_cast<long long>(kUtf8MaxLength) * b;
      const int t = high_byte(subject, h + 1, static_cast<int>(ahead < length ? ahead : length));
      if (t >= 0) {
        const int c2 = back_chars(subject, t + 1, b);
        if (c2 < c) c = c2;
      }
    }
    if (c < from) c = from;
    if (c < to) cand = c;
  }
  state->skipped += (cand >= 0 ? cand : to) - from;
  return cand;
}

}  // namespace
}  // namespace prefilter_detail

void prefilter_fold_forms(const re_prefilter *compiled, re_prefilter *out) noexcept {
  re_prefilter r = *compiled;
  out->kind = re_prefilter::NONE;
  if (r.kind != re_prefilter::CHARS) return;
  r.wide_forms = nullptr;
  if (r.icase && r.nwide > 0 && prefilter_detail::complete_wide(&r)) {
    *out = r;
    return;
  }
  re_free(r.wide_forms);
  r.wide_forms = nullptr;
  r.window = false;
  if (r.nlit < 1) return;
  // The folding of the ASCII bytes, as the input buffer folds: upper case
  // where the locale calls a character lower case.  ASCII must stay ASCII.
  for (int b = 0; b < 0x80; ++b) {
    const wint_t up = r.icase && iswlower(static_cast<wint_t>(b))
                          ? towupper(static_cast<wint_t>(b))
                          : static_cast<wint_t>(b);
    if (up >= 0x80) return;
    r.fold[b] = static_cast<unsigned char>(up);
  }
  memset(r.fold + 0x80, 0xff, 0x80);
  // Which ASCII bytes some character above 0x7f folds to.
  bool wide_form[0x80] = {};
  if (r.icase) {
    for (wint_t x = 0x80; x < 0x100000; ++x) {
      if (x == 0xd800) x = 0xe000;  // surrogates are no UTF-8 characters
      const wint_t up = towupper(x);
      if (up < 0x80 && up != x && iswlower(x)) wide_form[up] = true;
    }
  }
  r.stop_high = r.icase;
  r.fixed = 0;
  for (int i = 0; i < r.nlit; ++i)
    if (!(r.wild >> i & 1) && !wide_form[r.lit[i]]) r.fixed |= uint32_t(1) << i;
  re_prefilter *const pf = &r;

  // The scanned positions: the rarest one whose forms are all ASCII (at
  // most three of them), or the rarest two with only such positions
  // between them, so that they lie a fixed distance apart.
  prefilter_detail::fold_inverse inv;
  prefilter_detail::invert_fold(pf->fold, &inv);
  int score[re_prefilter::kMaxLiteral];
  for (int i = 0; i < pf->nlit; ++i) {
    unsigned char forms[3];
    const int n = prefilter_detail::folded_bytes(&inv, pf->lit[i], forms);
    score[i] = -1;
    if (!(pf->fixed >> i & 1) || n == 0 || n > 3) continue;
    score[i] = 0;
    for (int j = 0; j < n; ++j) score[i] += prefilter_detail::byte_commonness(forms[j]);
  }
  int first = -1, second = -1, best = 1 << 30;
  for (int a = 0; a < pf->nlit; ++a) {
    if (score[a] < 0) continue;
    if (score[a] * 4 < best) {  // a single position counts as a weak pair
      best = score[a] * 4;
      first = a;
      second = -1;
    }
    for (int b = a + 1; b < pf->nlit && (pf->fixed >> b & 1); ++b) {
      if (score[b] < 0) continue;
      const int pair = score[a] + score[b] + (b == a + 1 ? 40 : 0);
      if (pair < best) {
        best = pair;
        first = a;
        second = b;
      }
    }
  }
  if (first < 0) return;
  pf->scan_offset = first;
  pf->nscan = static_cast<unsigned char>(prefilter_detail::folded_bytes(&inv, pf->lit[first], pf->scan));
  for (int j = pf->nscan; j < 3; ++j) pf->scan[j] = pf->scan[0];
  pf->pair_offset = second;
  if (second >= 0) {
    pf->npair = static_cast<unsigned char>(prefilter_detail::folded_bytes(&inv, pf->lit[second], pf->pair));
    for (int j = pf->npair; j < 3; ++j) pf->pair[j] = pf->pair[0];
  }
  prefilter_detail::choose_pair_masks(pf);
  pf->kind = re_prefilter::CHARS;
  *out = r;
}

void prefilter_release(re_prefilter *completed) noexcept {
  re_free(completed->wide_forms);
  completed->wide_forms = nullptr;
}

// The first candidate start in [from, to) (to <= the subject's length), or
// -1.  `state` carries the switch-off accounting of one search.
int prefilter_next(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                   int length, int from, int to, prefilter_state *state) noexcept {
  if (pf->kind == re_prefilter::CHARS)
    return pf->window ? prefilter_detail::wide_next(pf, subject, length, from, to, state)
                      : prefilter_detail::chars_next(pf, subject, length, from, to, state);
  if (pf->kind == re_prefilter::LITERALS)
    return literals_next(pf, fastmap, subject, length, from, to, state);
  const unsigned char *const end = subject + to;
  if (pf->kind == re_prefilter::FIRST_BYTES || pf->kind == re_prefilter::BYTE_RANGE) {
    // The caller's fastmap has the last word (it is the caller's to edit).
    const unsigned char *p = subject + from;
    for (;;) {
      const unsigned char *hit = prefilter_scan(pf, p, end);
      ++state->candidates;
      state->skipped += (hit != nullptr ? hit : end) - p;
      if (hit == nullptr) return -1;
      if (fastmap[*hit]) return static_cast<int>(hit - subject);
      p = hit + 1;
    }
  }
  // Literal: scan for the chosen byte, then verify the whole literal (each
  // byte in one of its folded forms) and the fastmap at the start.
  const int k = pf->scan_offset;
  const int n = pf->nlit;
  const int delta = pf->pair_offset - k;
  int p = from;
  while (p < to) {
    const unsigned char *limit = end + k <= subject + length ? end + k : subject + length;
    const unsigned char *hit;
    // The pair scan tests two bytes per position but runs slower than the
    // C library's memchr: it pays when the scanned byte has several forms
    // or turns up often (fewer than kPairSkip bytes skipped per candidate).
    if (pf->pair_offset >= 0 &&
        (pf->nscan > 1 || (state->candidates >= 8 &&
                           state->skipped < state->candidates * prefilter_detail::kPairSkip))) {
      // Positions whose partner lies beyond the subject cannot begin the
      // literal.
      const unsigned char *pair_limit = subject + length - delta;
      hit = prefilter_scan_pair(pf, subject + p + k, limit < pair_limit ? limit : pair_limit,
                                delta);
    } else {
      hit = prefilter_scan(pf, subject + p + k, limit);
    }
    if (hit == nullptr) {
      state->skipped += to - p;
      return -1;
    }
    const int cand = static_cast<int>(hit - subject) - k;
    ++state->candidates;
    state->skipped += cand - p;
    if (cand >= to) return -1;
    if (cand + n <= length && fastmap[subject[cand]]) {
      bool same = true;
      for (int i = 0; i < n && same; ++i)
        same = (pf->wild >> i & 1) || pf->fold[subject[cand + i]] == pf->lit[i];
      if (same) return cand;
    }
    p = cand + 1;
  }
  return -1;
}

// The last candidate start in [to, from] (from < the subject's length),
// or -1: prefilter_next's candidates, looked for from the right.  Not for
// CHARS records.
int prefilter_prev(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                   int length, int from, int to, prefilter_state *state) noexcept {
  if (pf->kind == re_prefilter::LITERALS)
    return literals_prev(pf, fastmap, subject, length, from, to, state);
  const unsigned char *const begin = subject + to;
  if (pf->kind == re_prefilter::FIRST_BYTES || pf->kind == re_prefilter::BYTE_RANGE) {
    const unsigned char *p = subject + from + 1;
    for (;;) {
      const unsigned char *hit = prefilter_scan_rev(pf, begin, p);
      ++state->candidates;
      state->skipped += p - (hit != nullptr ? hit + 1 : begin);
      if (hit == nullptr) return -1;
      if (fastmap[*hit]) return static_cast<int>(hit - subject);
      p = hit;
    }
  }
  // Literal: the scanned byte lies k bytes into the candidate.
  const int k = pf->scan_offset;
  const int n = pf->nlit;
  int last = from;  // the rightmost start still to look at
  if (last + n > length) last = length - n;
  const int delta = pf->pair_offset - k;
  while (last >= to) {
    // As forwards, the pair scan when the scanned byte has several forms
    // or turns up often.
    const bool pair = pf->pair_offset >= 0 &&
                      (pf->nscan > 1 || (state->candidates >= 8 &&
                                         state->skipped < state->candidates * prefilter_detail::kPairSkip));
    const unsigned char *hit =
        pair ? prefilter_scan_pair_rev(pf, begin + k, subject + last + k + 1, delta)
             : prefilter_scan_rev(pf, begin + k, subject + last + k + 1);
    if (hit == nullptr) {
      state->skipped += last - to + 1;
      return -1;
    }
    const int cand = static_cast<int>(hit - subject) - k;
    ++state->candidates;
    state->skipped += last - cand;
    if (fastmap[subject[cand]]) {
      bool same = true;
      for (int i = 0; i < n && same; ++i)
        same = (pf->wild >> i & 1) || pf->fold[subject[cand + i]] == pf->lit[i];
      if (same) return cand;
    }
    last = cand - 1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The reference switch (tests).
// ---------------------------------------------------------------------------

#ifdef POSRE_REFERENCE_SWITCH
void set_reference_search(regex_t *preg, bool on) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  if (dfa != nullptr) dfa->reference_search = on;
}

void set_eager_fold_forms(regex_t *preg, bool on) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  if (dfa != nullptr) dfa->eager_fold_forms = on;
}
#endif

}  // namespace posre
