// Prefilters: fast scans that propose candidate start positions, chosen
// once per compiled pattern from the compiled program.  The search driver
// (50_search.cpp) uses a prefilter where it would otherwise step through the
// fastmap one byte at a time; the DFA then confirms each candidate exactly
// as before, so a prefilter may only skip positions at which no match can
// begin.
//
// Kinds, from the strongest:
//   literal prefix  every match begins with the bytes lit[0..n), n >= 2
//                   (case-folded under REG_ICASE in a single-byte locale):
//                   the scan looks for the literal's rarest byte (in both
//                   cases when folding) and verifies the whole literal and
//                   the fastmap around it;
//   first bytes     a match can begin with one, two or three bytes only:
//                   the scan looks for them directly;
//   byte range      a match can begin with more bytes, all within a range
//                   that holds no lower-case letter, space or newline
//                   (bytes above 0x7f, say): the scan looks for the range,
//                   the fastmap checks each byte found.
// The byte scans use the C library's memchr for one byte and SSE2 (AVX2
// when the CPU has it, chosen when the pattern is compiled) for two or
// three; a portable loop stands in elsewhere.
//
// A prefilter that proposes too many candidates (fewer than kMinSkip bytes
// skipped per candidate, measured over a search) switches itself off for
// the rest of that search, so that no pattern becomes slower than the plain
// fastmap loop.
//
// Scope: forward searches without a translation table, in single-byte
// locales, or in multi-byte locales without case folding (where the subject
// bytes are compared as they are).  Everything else keeps the fastmap loop.
// The literal walk stops at anything but plain characters: anchors and
// constraints (the initial state must be the same in every context),
// back-references, brackets, the end of the pattern.
//
// Cost: compile time linear in the literal's length times the closure
// sizes; search time sublinear for rare bytes (vectorised scan), plus one
// literal comparison per candidate.
//
// Tested by tests/prefilter_test.cpp (each kind, the switch-off, and a
// differential comparison with the plain per-position search on generated
// patterns and subjects) and fuzz/prefilter_diff_fuzz.cpp.

#include "regex_internal.h"

#include <ctype.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POSRE_X86 1
#endif

namespace posre {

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

// A subject byte as the matcher compares it with a pattern byte: folded
// to upper case under single-byte case folding (the input buffer does
// that), as it is otherwise.
inline unsigned char fold(unsigned char x, bool icase) noexcept {
  return icase ? static_cast<unsigned char>(toupper(x)) : x;
}

// The subject bytes that the matcher takes for pattern byte c (every x
// with fold(x) == c), into out; their number, or 4 when there are more
// than three.
int folded_bytes(unsigned char c, bool icase, unsigned char out[3]) noexcept {
  int n = 0;
  for (int x = 0; x < 256; ++x) {
    if (fold(static_cast<unsigned char>(x), icase) != c) continue;
    if (n == 3) return 4;
    out[n++] = static_cast<unsigned char>(x);
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte scans.
// ---------------------------------------------------------------------------

namespace {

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

}  // namespace

// The first position in [p, end) holding one of the scan's bytes, or null.
const unsigned char *prefilter_scan(const re_prefilter *pf, const unsigned char *p,
                                    const unsigned char *end) noexcept {
  if (p >= end) return nullptr;
  if (pf->kind == re_prefilter::BYTE_RANGE) {
    const unsigned char lo = pf->scan[0], span = static_cast<unsigned char>(pf->scan[1] - lo);
    switch (pf->scanner) {
#ifdef POSRE_X86
      case re_prefilter::SCAN_AVX2:
        return scan_range_avx2(p, end, lo, span);
      case re_prefilter::SCAN_SSE2:
        return scan_range_sse2(p, end, lo, span);
#endif
      default:
        return scan_range_portable(p, end, lo, span);
    }
  }
  if (pf->nscan == 1)
    return static_cast<const unsigned char *>(memchr(p, pf->scan[0], static_cast<size_t>(end - p)));
  switch (pf->scanner) {
#ifdef POSRE_X86
    case re_prefilter::SCAN_AVX2:
      return scan_bytes_avx2(p, end, pf->scan, pf->nscan);
    case re_prefilter::SCAN_SSE2:
      return scan_bytes_sse2(p, end, pf->scan, pf->nscan);
#endif
    default:
      return scan_bytes_portable(p, end, pf->scan, pf->nscan);
  }
}

// ---------------------------------------------------------------------------
// Choosing a prefilter.
// ---------------------------------------------------------------------------

namespace {

// The byte that every consuming node of `nodes` accepts, when they are all
// plain characters of one byte and nothing else can happen there (no end of
// pattern, anchor, constraint or back-reference); -1 otherwise.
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
      default:
        return -1;
    }
  }
  return byte;
}

}  // namespace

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
  while (pf->nlit < re_prefilter::kMaxLiteral) {
    const int c = sole_character(dfa, &cur);
    if (c < 0) break;
    pf->lit[pf->nlit++] = static_cast<unsigned char>(c);
    re_node_set next;
    re_node_set_init_empty(&next);
    for (int i = 0; i < cur.nelem && err == REG_NOERROR; ++i) {
      const int node = cur.elems[i];
      if (dfa->nodes[node].type != CHARACTER || dfa->nexts[node] < 0) continue;
      err = re_node_set_merge(&next, &dfa->eclosures[dfa->nexts[node]]);
    }
    re_node_set_free(&cur);
    cur = next;
    if (err != REG_NOERROR) break;
  }
  re_node_set_free(&cur);
  if (err != REG_NOERROR) return err;

  if (pf->nlit >= 2) {
    // Scan for the rarest byte of the literal, in all its folded forms.
    int best = -1, best_score = 1 << 30;
    for (int k = 0; k < pf->nlit; ++k) {
      unsigned char forms[3];
      const int n = folded_bytes(pf->lit[k], icase, forms);
      if (n == 0 || n > 3) continue;
      int score = 0;
      for (int j = 0; j < n; ++j) score += byte_commonness(forms[j]);
      if (score < best_score) {
        best_score = score;
        best = k;
      }
    }
    if (best >= 0) {
      pf->scan_offset = best;
      pf->nscan = folded_bytes(pf->lit[best], icase, pf->scan);
      for (int j = pf->nscan; j < 3; ++j) pf->scan[j] = pf->scan[0];
      pf->kind = re_prefilter::LITERAL;
      return REG_NOERROR;
    }
  }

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
  int p = from;
  while (p < to) {
    const unsigned char *hit = prefilter_scan(pf, subject + p + k, end + k <= subject + length
                                                                        ? end + k
                                                                        : subject + length);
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
      for (int i = 0; i < n && same; ++i) same = fold(subject[cand + i], pf->icase) == pf->lit[i];
      if (same) return cand;
    }
    p = cand + 1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The reference switch (tests).
// ---------------------------------------------------------------------------

void set_reference_search(regex_t *preg, bool on) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  if (dfa != nullptr) dfa->reference_search = on;
}

}  // namespace posre
