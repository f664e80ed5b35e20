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
//                   the fastmap checks each byte found.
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
// locales, or in multi-byte locales without case folding (where the subject
// bytes are compared as they are).  Everything else keeps the fastmap loop.
// The literal walk stops at anything but plain characters and lone
// periods: anchors and constraints (the initial state must be the same in
// every context), back-references, brackets, a choice, the end of the
// pattern.
//
// Cost: compile time linear in the literal's length times the closure
// sizes; search time sublinear for rare bytes (vectorised scan), plus one
// literal comparison per candidate.
//
// Tested by tests/prefilter_test.cpp (each kind, the switch-off, and a
// differential comparison with the plain per-position search on generated
// patterns and subjects) and fuzz/prefilter_diff_fuzz.cpp.

#include "prefilter/prefilter.h"

#include <string.h>

#include <utility>

#include "dfa/dfa.h"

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
// Byte scans.
// ---------------------------------------------------------------------------

const unsigned char *scan_bytes_portable(const unsigned char *p, const unsigned char *end,
                                         const unsigned char *set, int n) noexcept {
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == set[0] || c == set[1] || c == set[2]) return p;
  }
  (void)n;
  return nullptr;
}

#ifdef POSRE_X86
const unsigned char *scan_bytes_sse2(const unsigned char *p, const unsigned char *end,
                                     const unsigned char *set, int n) noexcept {
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(set[0]));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(set[1]));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(set[2]));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1));
    eq = _mm_or_si128(eq, _mm_cmpeq_epi8(v, b2));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return scan_bytes_portable(p, end, set, n);
}

__attribute__((target("avx2"))) const unsigned char *scan_bytes_avx2(
    const unsigned char *p, const unsigned char *end, const unsigned char *set, int n) noexcept {
  const __m256i b0 = _mm256_set1_epi8(static_cast<char>(set[0]));
  const __m256i b1 = _mm256_set1_epi8(static_cast<char>(set[1]));
  const __m256i b2 = _mm256_set1_epi8(static_cast<char>(set[2]));
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i eq = _mm256_or_si256(_mm256_cmpeq_epi8(v, b0), _mm256_cmpeq_epi8(v, b1));
    eq = _mm256_or_si256(eq, _mm256_cmpeq_epi8(v, b2));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return scan_bytes_sse2(p, end, set, n);
}
#endif

// The first byte in [p, end) within [lo, lo + span] (unsigned wrap-around
// keeps it one comparison), or null.
const unsigned char *scan_range_portable(const unsigned char *p, const unsigned char *end,
                                         unsigned char lo, unsigned char span) noexcept {
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p - lo) <= span) return p;
  return nullptr;
}

#ifdef POSRE_X86
const unsigned char *scan_range_sse2(const unsigned char *p, const unsigned char *end,
                                     unsigned char lo, unsigned char span) noexcept {
  const __m128i vlo = _mm_set1_epi8(static_cast<char>(lo));
  const __m128i vspan = _mm_set1_epi8(static_cast<char>(span));
  while (end - p >= 16) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), vlo);
    const __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(v, vspan), v);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(in));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return scan_range_portable(p, end, lo, span);
}

__attribute__((target("avx2"))) const unsigned char *scan_range_avx2(
    const unsigned char *p, const unsigned char *end, unsigned char lo, unsigned char span) noexcept {
  const __m256i vlo = _mm256_set1_epi8(static_cast<char>(lo));
  const __m256i vspan = _mm256_set1_epi8(static_cast<char>(span));
  while (end - p >= 32) {
    const __m256i v =
        _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), vlo);
    const __m256i in = _mm256_cmpeq_epi8(_mm256_min_epu8(v, vspan), v);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(in));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return scan_range_sse2(p, end, lo, span);
}
#endif

const unsigned char *scan_pair_portable(const unsigned char *p, const unsigned char *end,
                                        const unsigned char *a, const unsigned char *b,
                                        int delta) noexcept {
  for (; p < end; ++p) {
    const unsigned char x = p[0], y = p[delta];
    if ((x == a[0] || x == a[1] || x == a[2]) && (y == b[0] || y == b[1] || y == b[2])) return p;
  }
  return nullptr;
}

#ifdef POSRE_X86
const unsigned char *scan_pair_sse2(const unsigned char *p, const unsigned char *end,
                                    const unsigned char *a, const unsigned char *b,
                                    int delta) noexcept {
  const __m128i a0 = _mm_set1_epi8(static_cast<char>(a[0])), a1 = _mm_set1_epi8(static_cast<char>(a[1])),
                a2 = _mm_set1_epi8(static_cast<char>(a[2]));
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(b[0])), b1 = _mm_set1_epi8(static_cast<char>(b[1])),
                b2 = _mm_set1_epi8(static_cast<char>(b[2]));
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + delta));
    const __m128i ex = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a0), _mm_cmpeq_epi8(x, a1)),
                                    _mm_cmpeq_epi8(x, a2));
    const __m128i ey = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(y, b0), _mm_cmpeq_epi8(y, b1)),
                                    _mm_cmpeq_epi8(y, b2));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ex, ey)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return scan_pair_portable(p, end, a, b, delta);
}

__attribute__((target("avx2"))) const unsigned char *scan_pair_avx2(
    const unsigned char *p, const unsigned char *end, const unsigned char *a,
    const unsigned char *b, int delta) noexcept {
  const __m256i a0 = _mm256_set1_epi8(static_cast<char>(a[0])),
                a1 = _mm256_set1_epi8(static_cast<char>(a[1])),
                a2 = _mm256_set1_epi8(static_cast<char>(a[2]));
  const __m256i b0 = _mm256_set1_epi8(static_cast<char>(b[0])),
                b1 = _mm256_set1_epi8(static_cast<char>(b[1])),
                b2 = _mm256_set1_epi8(static_cast<char>(b[2]));
  while (end - p >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + delta));
    const __m256i ex = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(x, a0), _mm256_cmpeq_epi8(x, a1)), _mm256_cmpeq_epi8(x, a2));
    const __m256i ey = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(y, b0), _mm256_cmpeq_epi8(y, b1)), _mm256_cmpeq_epi8(y, b2));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(ex, ey)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return scan_pair_sse2(p, end, a, b, delta);
}
#endif

}  // namespace
}  // namespace prefilter_detail

// The first position q in [p, end) with q[0] one of the scan's bytes and
// q[delta] one of the pair's, or null; q + delta must be readable for
// every q < end.
const unsigned char *prefilter_scan_pair(const re_prefilter *pf, const unsigned char *p,
                                         const unsigned char *end, int delta) noexcept {
  if (p >= end) return nullptr;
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
  if (pf->nscan == 1)
    return static_cast<const unsigned char *>(memchr(p, pf->scan[0], static_cast<size_t>(end - p)));
  switch (pf->scanner) {
#ifdef POSRE_X86
    case re_prefilter::SCAN_AVX2:
      return prefilter_detail::scan_bytes_avx2(p, end, pf->scan, pf->nscan);
    case re_prefilter::SCAN_SSE2:
      return prefilter_detail::scan_bytes_sse2(p, end, pf->scan, pf->nscan);
#endif
    default:
      return prefilter_detail::scan_bytes_portable(p, end, pf->scan, pf->nscan);
  }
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
// pattern, anchor, constraint or back-reference); -1 otherwise;
// kAnyByte when the only consuming node is a period in a single-byte
// locale (one byte, whichever: the position is not compared).
constexpr int kAnyByte = 256;
int sole_character(const re_dfa_t *dfa, const re_node_set *nodes) noexcept {
  int byte = -1;
  for (int i = 0; i < nodes->nelem; ++i) {
    const re_token_t *tok = &dfa->nodes[nodes->elems[i]];
    if (tok->constraint != 0) return -1;
    switch (tok->type) {
      case OP_OPEN_SUBEXP:
      case OP_CLOSE_SUBEXP:
      case OP_ALT:
      case OP_DUP_ASTERISK:
        continue;
      case CHARACTER:
        if (byte >= 0 && byte != tok->opr.c) return -1;
        byte = tok->opr.c;
        continue;
      case OP_PERIOD:
        if (dfa->mb_cur_max != 1 || (byte >= 0 && byte != kAnyByte)) return -1;
        byte = kAnyByte;
        continue;
      default:
        return -1;
    }
  }
  return byte;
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

}  // namespace
}  // namespace prefilter_detail

reg_errcode_t prefilter_choose(const regex_t *preg, re_dfa_t *dfa) noexcept {
  re_prefilter *pf = &dfa->prefilter;
  memset(pf, 0, sizeof *pf);
  const re_dfastate_t *init = dfa->init_state;
  if (init == nullptr || init->has_constraint) return REG_NOERROR;
  const bool icase = (preg->syntax & RE_IGNORE_CASE) != 0;
  if (icase && dfa->mb_cur_max > 1) return REG_NOERROR;
  pf->icase = icase;
#ifdef POSRE_X86
  pf->scanner = __builtin_cpu_supports("avx2") ? re_prefilter::SCAN_AVX2 : re_prefilter::SCAN_SSE2;
#else
  pf->scanner = re_prefilter::SCAN_PORTABLE;
#endif

  // The literal every match begins with.
  re_node_set cur;
  reg_errcode_t err = re_node_set_init_copy(&cur, &init->nodes);
  if (err != REG_NOERROR) return err;
  // A subject byte as the matcher compares it with a pattern byte: the
  // byte model's folding (identity unless single-byte REG_ICASE here).
  memcpy(pf->fold, dfa->bytes.fold, sizeof pf->fold);
  pf->pair_offset = -1;
  while (pf->nlit < re_prefilter::kMaxLiteral) {
    const int c = prefilter_detail::sole_character(dfa, &cur);
    if (c < 0) break;
    if (c == prefilter_detail::kAnyByte) pf->wild |= uint32_t(1) << pf->nlit;
    pf->lit[pf->nlit++] = static_cast<unsigned char>(c);
    re_node_set next;
    re_node_set_init_empty(&next);
    for (int i = 0; i < cur.nelem && err == REG_NOERROR; ++i) {
      const int node = cur.elems[i];
      const int type = dfa->nodes[node].type;
      if ((type != CHARACTER && type != OP_PERIOD) || dfa->nexts[node] < 0) continue;
      err = re_node_set_merge(&next, &dfa->eclosures[dfa->nexts[node]]);
    }
    re_node_set_free(&cur);
    cur = next;
    if (err != REG_NOERROR) break;
  }
  re_node_set_free(&cur);
  if (err != REG_NOERROR) return err;

  // Trailing periods say nothing.
  while (pf->nlit > 0 && (pf->wild >> (pf->nlit - 1) & 1)) pf->wild &= ~(uint32_t(1) << --pf->nlit);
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

// The first candidate start in [from, to) (to <= the subject's length), or
// -1.  `state` carries the switch-off accounting of one search.
int prefilter_next(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                   int length, int from, int to, prefilter_state *state) noexcept {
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

// ---------------------------------------------------------------------------
// The reference switch (tests).
// ---------------------------------------------------------------------------

#ifdef POSRE_REFERENCE_SWITCH
void set_reference_search(regex_t *preg, bool on) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  if (dfa != nullptr) dfa->reference_search = on;
}
#endif

}  // namespace posre
