// Prefilters and the fastmap: the shared service that proposes candidate
// start positions to the engines and to the search driver.  The prefilter
// record is embedded in every compiled pattern (re_dfa_t::prefilter), so
// this header needs no other engine header.  Defined in
// prefilter/prefilter.cpp, prefilter/literals.cpp and prefilter/fastmap.cpp.
//
// Tested by tests/prefilter_test.cpp, tests/literals_test.cpp and
// tests/fastmap_test.cpp.

#ifndef POSRE_PREFILTER_PREFILTER_H
#define POSRE_PREFILTER_PREFILTER_H 1

#include <stdint.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;
struct re_dfastate_t;

// A set of byte strings found together (prefilter/literals.cpp): nibble
// masks over the first `width` bytes of every string, which are grouped
// into 8 buckets (16 in a "fat" set, for more strings), and the strings to
// verify each hit against.  Built once (literal_set_build), read-only
// after; one heap block.
struct re_literal_set {
  static constexpr int kMaxStrings = 128;
  static constexpr int kMaxLength = 16;  // bytes kept of a string (a prefix)
  static constexpr int kMaxBuckets = 16;
  static constexpr int kMaxWidth = 6;
  enum scanner_t : unsigned char { SCAN_PORTABLE = 0, SCAN_SSSE3, SCAN_AVX2 } scanner;
  // Fingerprint bytes: 1..kMaxWidth, at most the shortest string's length.
  unsigned char width;
  // 16 buckets (fat) or 8.
  bool fat;
  // Whether fold is the identity (the strings compare with memcmp).
  bool exact;
  int n;  // strings, 1..kMaxStrings
  // Bit b of lo[j][x & 15] and of hi[j][x >> 4] is set when bucket b holds
  // a string whose byte j is fold[x] (for every subject byte x), so a
  // position whose bytes j < width all pass both masks of some bucket is a
  // hit.  Bytes 16..31 hold buckets 8..15 of a fat set the same way (bit
  // b - 8), and repeat bytes 0..15 otherwise: one 128-bit lane each.
  unsigned char lo[kMaxWidth][32];
  unsigned char hi[kMaxWidth][32];
  // The strings of bucket b are str[first[b]] .. str[first[b + 1] - 1];
  // first[b] == n for the buckets a set does not have.
  unsigned char first[kMaxBuckets + 1];
  // Subject byte -> the byte the strings hold (the byte model's folding).
  unsigned char fold[256];
  // Per string, n entries each, in the set's own block after this record
  // (sized to n, so that a set of two strings is small):
  // The first four bytes of str[i] (fewer when it is shorter) as a
  // little-endian word, and the mask of the bytes it has: a hit compares
  // these before the rest.
  uint32_t *head;
  uint32_t *head_mask;
  unsigned char (*str)[kMaxLength];  // folded bytes
  unsigned char *len;                // 1..kMaxLength
};

// The case forms of a wide literal's characters, learnt when a search
// completes its record (prefilter_fold_forms): forms[i][0..nforms[i]) are
// every character below U+100000 that meets literal character i (nforms
// 0: not known, or a period).
struct re_prefilter_forms {
  static constexpr int kMaxLiteral = 32;
  static constexpr int kMaxForms = 4;
  unsigned char nforms[kMaxLiteral];
  uint32_t forms[kMaxLiteral][kMaxForms];
};

// The prefilter of a compiled pattern (prefilter/prefilter.cpp): which scan
// proposes candidate starts.  Chosen by the compiler, read-only after.
struct re_prefilter {
  static constexpr int kMaxLiteral = 32;
  enum kind_t : unsigned char { NONE = 0, FIRST_BYTES, LITERAL, BYTE_RANGE, CHARS, LITERALS } kind;
  enum scanner_t : unsigned char { SCAN_PORTABLE = 0, SCAN_SSE2, SCAN_AVX2 } scanner;
  bool icase;           // literal bytes compare after folding (fold)
  // FIRST_BYTES, LITERAL: 1..3 bytes scanned for; scan[nscan..3) repeat
  // scan[0].  BYTE_RANGE: the bytes scan[0]..scan[1] (nscan 2).
  unsigned char nscan;
  unsigned char scan[3];
  int scan_offset;      // LITERAL: offset in lit of the scanned byte
  int nlit;             // LITERAL: every match begins with lit[0..nlit)
  unsigned char lit[kMaxLiteral];
  // LITERAL: bit i set when position i takes any byte (a period), not
  // lit[i]; never set for scan_offset or pair_offset.
  uint32_t wild;
  // LITERAL: a second position scanned together with the first (SIMD
  // tests both bytes at once), or -1; pair_offset > scan_offset; its
  // 1..3 folded bytes as for scan.
  int pair_offset;
  unsigned char npair;
  unsigned char pair[3];
  // LITERAL, CHARS with a pair: each position's bytes are the x with
  // (x | or) == value (one byte, or a letter in both cases), so that the
  // pair scan compares once per position.
  bool pair_masked;
  unsigned char scan_value, scan_or, pair_value, pair_or;
  // Subject byte -> the byte the matcher compares: a copy of the byte
  // model's fold (re_dfa_t::bytes), kept here so that the literal check
  // reads one record.  CHARS: the search's folding of each ASCII byte
  // (identity without REG_ICASE), and 0xff (no literal byte) for every
  // byte above 0x7f.
  unsigned char fold[256];
  // CHARS (under UTF-8: every match begins with nlit characters, ASCII
  // ones, folded under REG_ICASE, and periods, the wild positions): bit i
  // set when only ASCII bytes can stand at position i.  Without REG_ICASE
  // the compiler completes the record; under it the compiled record has
  // only lit, nlit and wild (nscan 0: not usable), and the search's meta
  // layer completes a copy with prefilter_fold_forms, which learns the
  // folded forms from the search's locale.
  uint32_t fixed;
  // CHARS under REG_ICASE: the scans also stop at bytes from 0xf4 up,
  // whose characters' folding is not learnt.
  bool stop_high;
  // CHARS under REG_ICASE whose literal has characters above 0x7f (the
  // wide literal; nwide 0 otherwise): every match begins with nwide
  // characters, wide[i] the folded pattern character i as a code point
  // (below U+100000), or any character where wide_wild has bit i (a
  // period; never the last).  Set by the compiler beside lit, which keeps
  // the ASCII characters before the first other one.
  int nwide;
  uint32_t wide_wild;
  uint32_t wide[kMaxLiteral];
  // A completed wide record (window set): characters [win_first, win_end)
  // of the wide literal are met only by characters of one UTF-8 length
  // each (of those below U+100000), so that they span win_len bytes from a
  // fixed start, in which scan_offset and pair_offset are byte offsets
  // (scan and pair their values).  wide_forms holds, for each literal
  // character, the characters below U+100000 that meet it, by which a
  // candidate's characters are verified; it is owned by the completed
  // record's maker (released with prefilter_release), and null in a
  // compiled record.  lit, nlit, wild, fixed and fold are not read then.
  bool window;
  unsigned char win_first, win_end, win_len;
  re_prefilter_forms *wide_forms;
  // LITERALS: every match begins with one of the set's strings.  Owned by
  // the compiled pattern's record (re_dfa_t::prefilter, freed by
  // prefilter_free with the pattern); a copy of the record only borrows
  // it.  Null for every other kind.
  const re_literal_set *set;
};

// Switch-off accounting of one search: candidates proposed and bytes
// skipped; the search stops using the prefilter when it skips too little.
struct prefilter_state {
  long long candidates;
  long long skipped;
  static constexpr int kMinSkip = 16;
  static constexpr long long kTrialCandidates = 64;
  bool worth_it() const noexcept {
    return candidates < kTrialCandidates || skipped >= candidates * kMinSkip;
  }
};
reg_errcode_t prefilter_choose(const regex_t *preg, re_dfa_t *dfa) noexcept;
const unsigned char *prefilter_scan(const re_prefilter *pf, const unsigned char *p,
                                    const unsigned char *end) noexcept;
const unsigned char *prefilter_scan_pair(const re_prefilter *pf, const unsigned char *p,
                                         const unsigned char *end, int delta) noexcept;
int prefilter_next(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                   int length, int from, int to, prefilter_state *state) noexcept;
// The last candidate start in [to, from] (from < length), or -1; for
// searches that go backwards.  Not for CHARS records.
int prefilter_prev(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                   int length, int from, int to, prefilter_state *state) noexcept;
const unsigned char *prefilter_scan_rev(const re_prefilter *pf, const unsigned char *begin,
                                        const unsigned char *p) noexcept;
const unsigned char *prefilter_scan_pair_rev(const re_prefilter *pf, const unsigned char *begin,
                                             const unsigned char *p, int delta) noexcept;
// Completes a compiled CHARS record into `out` (which may be the same
// record): under REG_ICASE every character below U+100000 is folded once
// in the search's locale to learn which of them fold to the literal's
// bytes, or for a wide literal to each of its characters (a few
// milliseconds); then the scanned positions are chosen (a wide literal
// without a usable run falls back to its ASCII characters before the
// first other one).  out->kind is NONE when no position can be scanned
// for.
void prefilter_fold_forms(const re_prefilter *compiled, re_prefilter *out) noexcept;
// Frees what a completed record owns (its wide literal's forms); the
// record itself is the caller's.
void prefilter_release(re_prefilter *completed) noexcept;

// --- prefilter/literals.cpp: the set of strings every match begins with.
// Chooses a LITERALS record for dfa into pf (whose fold and scanner are
// set) when the pattern has a usable set; pf->kind stays as it was
// otherwise.  REG_ESPACE when memory runs out, with nothing held.
reg_errcode_t literals_choose(const re_dfa_t *dfa, re_prefilter *pf) noexcept;
// prefilter_next and prefilter_prev for LITERALS records.
int literals_next(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                  int length, int from, int to, prefilter_state *state) noexcept;
int literals_prev(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                  int length, int from, int to, prefilter_state *state) noexcept;
// Frees what the compiled pattern's prefilter owns.
void prefilter_free(re_dfa_t *dfa) noexcept;
// The matcher alone.  Builds the set of strings[0..n) (1 <= n <=
// kMaxStrings, each of length >= 1, longer ones cut to kMaxLength; their
// bytes already folded) into *out, with the best scanner the CPU has;
// REG_ESPACE when memory runs out, REG_BADPAT for sets out of bounds.
reg_errcode_t literal_set_build(const unsigned char *const *strings, const int *lengths, int n,
                                const unsigned char fold[256], re_literal_set **out) noexcept;
void literal_set_free(re_literal_set *set) noexcept;
// The first position q in [p, end) at which one of the strings begins
// and ends by `limit` (end <= limit; bytes up to limit are readable), or
// null.  *hits counts the fingerprint hits verified on the way.
const unsigned char *literal_set_find(const re_literal_set *set, const unsigned char *p,
                                      const unsigned char *end, const unsigned char *limit,
                                      long long *hits) noexcept;
// The last such position in [begin, p), or null.
const unsigned char *literal_set_find_rev(const re_literal_set *set, const unsigned char *begin,
                                          const unsigned char *p, const unsigned char *limit,
                                          long long *hits) noexcept;

#ifdef POSRE_REFERENCE_SWITCH
// Tests: searches of this pattern take the reference path (every start in
// turn, no scan passes, no prefilter).  Only in the test and fuzz builds.
void set_reference_search(regex_t *preg, bool on) noexcept;
// Tests: a case-folded UTF-8 literal's prefilter is completed on the first
// search of each cache, so that short tests reach it.
void set_eager_fold_forms(regex_t *preg, bool on) noexcept;
#endif

// --- prefilter/fastmap.cpp: the fastmap of one initial state, merged into
// `fastmap`.
void re_compile_fastmap_iter(regex_t *bufp, const re_dfastate_t *init_state,
                             char *fastmap) noexcept;

}  // namespace posre

#endif  // POSRE_PREFILTER_PREFILTER_H
