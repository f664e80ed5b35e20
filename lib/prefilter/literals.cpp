// The literal set prefilter (LITERALS): every match begins with one of up
// to 128 byte strings, found all at once.  Alternations of words
// (`w1|w2|...|w100`, keyword lists, `\<(...)\>`) get no single literal and
// too many first bytes for the byte scans of prefilter/prefilter.cpp, so
// without this they ran at the lazy DFA's speed.
//
// The set.  A walk from the initial states (every context's, merged) that
// follows every branch at once: a branch is the bytes read so far and the
// NFA nodes alive after them.  Each step splits a branch by the plain
// characters its nodes take next, one child per byte; a branch ends where
// anything else can happen there (the end of the pattern, a period, a
// bracket, a back-reference), after kMaxLength bytes, or when splitting
// every branch once more would make more than kMaxStrings of them.  Each
// string is then a prefix of every match that goes through its branch,
// so every match begins with one of them.  Anchors and constraints are
// passed over like other epsilon nodes: they only narrow the matches, and
// the DFA checks them at each candidate.  Under single-byte REG_ICASE the
// pattern's characters are folded already and the subject's bytes are
// folded with the byte model's table (both cases go into the masks).
// Not built: under REG_ICASE in a multi-byte locale (under UTF-8 the
// ASCII letters s, k and i have forms outside ASCII, U+017F, U+212A,
// U+0131, which a byte set cannot see), in multi-byte locales other than
// UTF-8, for sets with a string of one byte, where the walk meets more
// than kWalkWork closure entries, and for sets of more than kMaxStrings
// strings: a list of thousands of words keeps the DFA, which already runs
// through it as an Aho-Corasick automaton would.  And prefilter_choose
// keeps the byte scans where one rare first byte, or up to three rarer
// ones, serve (prefilter/prefilter.cpp).
//
// The matcher ("Teddy").  The strings are grouped into 8 buckets (16
// when there are more than kSlimStrings), greedily, each into the bucket
// whose masks it widens least.  For each of the first `width` bytes two
// 16-entry tables map a byte's low and high nibble to the buckets holding
// a string with such a byte there; a position is a hit for bucket b when
// all its `width` bytes pass both tables for b.  With SSSE3 (AVX2 when the
// CPU has it, chosen when the set is built) pshufb looks the tables up
// for 16 positions at once (32 under AVX2 with 8 buckets; with 16 its two
// lanes take the same 16 positions, buckets 0..7 and 8..15); each hit is
// verified against its buckets' strings (folded: a four-byte head first),
// so the scan reports true occurrences only.  A portable loop does the
// same byte by byte, for the remainder of the vectors and on other CPUs.
// Backward searches use the same tables, from the right.
// Nibble masks are coarse: with many strings most letters of a text pass
// some bucket at any one byte, so the fingerprint is wide: three bytes
// for up to 4 strings, five for up to 40, six beyond (at most the
// shortest string's length).  Over English text, 100 words of 6 to 12
// letters get a hit every 286 bytes with six (44 with four, 6 with three,
// the classic width) and the scan runs at about 2.2 GB/s; 10 words every
// 10,000 bytes, at 6.7 GB/s.
//
// Cost: compile time linear in the nodes the walk meets times the bytes
// kept (at most kMaxLength levels of kMaxStrings branches), and one heap
// block of about 3.5 KiB owned by the compiled pattern.  Search: a few
// vector operations per 16 or 32 bytes and fingerprint byte, plus a
// verification per hit.  Where hits come every few bytes (short strings,
// text made of near misses), the search switches the prefilter off as it
// does any other (prefilter_state::worth_it, counting hits, verified or
// not).

// Tested by tests/literals_test.cpp (the matcher on a table of sets and
// texts at every scanner the CPU has, the sets compiled patterns get, and
// searches of generated alternations against the reference path),
// tests/keywords_test.cpp, tests/compile_alloc_test.cpp and
// fuzz/prefilter_diff_fuzz.cpp.

#include <string.h>

#include <algorithm>

#include "dfa/dfa.h"
#include "prefilter/prefilter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POSRE_LITERALS_X86 1
#endif

namespace posre {

namespace literals_detail {
namespace {

using set_t = re_literal_set;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// ---------------------------------------------------------------------------
// Verification and the portable scan.
// ---------------------------------------------------------------------------

// Whether one of the strings of the buckets in `buckets` begins at q and
// ends by limit.
inline bool verify(const set_t *set, const unsigned char *q, const unsigned char *limit,
                   unsigned buckets) noexcept {
  const long long room = limit - q;
  // The first four bytes at q, folded (those before limit).
  uint32_t word = 0;
  if (kLittleEndian && room >= 4 && set->exact) {
    memcpy(&word, q, 4);
  } else {
    for (int k = 0; k < 4 && k < room; ++k) word |= uint32_t(set->fold[q[k]]) << (8 * k);
  }
  while (buckets != 0) {
    const int b = __builtin_ctz(buckets);
    buckets &= buckets - 1;
    for (int i = set->first[b]; i < set->first[b + 1]; ++i) {
      if (((word ^ set->head[i]) & set->head_mask[i]) != 0) continue;
      const int n = set->len[i];
      if (n > room) continue;
      if (n <= 4) return true;
      const unsigned char *s = set->str[i];
      if (set->exact) {
        if (memcmp(q + 4, s + 4, static_cast<size_t>(n - 4)) == 0) return true;
        continue;
      }
      int k = 4;
      while (k < n && set->fold[q[k]] == s[k]) ++k;
      if (k == n) return true;
    }
  }
  return false;
}

// The buckets position q is a hit for (q + width <= limit).
inline unsigned hit_buckets(const set_t *set, const unsigned char *q) noexcept {
  unsigned bits = set->fat ? 0xffffu : 0xffu;
  for (int j = 0; j < set->width; ++j) {
    const int l = q[j] & 15, h = q[j] >> 4;
    unsigned b = set->lo[j][l] & set->hi[j][h];
    if (set->fat) b |= unsigned(set->lo[j][16 + l] & set->hi[j][16 + h]) << 8;
    bits &= b;
  }
  return bits;
}

const unsigned char *find_portable(const set_t *set, const unsigned char *p,
                                   const unsigned char *end, const unsigned char *limit,
                                   long long *hits) noexcept {
  for (; p < end; ++p) {
    const unsigned bits = hit_buckets(set, p);
    if (bits == 0) continue;
    ++*hits;
    if (verify(set, p, limit, bits)) return p;
  }
  return nullptr;
}

const unsigned char *find_rev_portable(const set_t *set, const unsigned char *begin,
                                       const unsigned char *p, const unsigned char *limit,
                                       long long *hits) noexcept {
  while (p > begin) {
    --p;
    const unsigned bits = hit_buckets(set, p);
    if (bits == 0) continue;
    ++*hits;
    if (verify(set, p, limit, bits)) return p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The vector scans, one template per instruction set over the width W
// (fingerprint bytes) and whether the set is fat.  A chunk looks up 16
// positions (32 for a slim set under AVX2, whose two lanes take 16 each;
// a fat set's two lanes take the same 16 positions, buckets 0..7 and
// 8..15).  It reads kLanes + W - 1 bytes from its first position, so
// callers keep chunks where those lie before limit.  Each hit found is
// verified in order: forwards from the lowest position, backwards from
// the highest.
// ---------------------------------------------------------------------------

#ifdef POSRE_LITERALS_X86
#define POSRE_SSSE3 __attribute__((target("ssse3")))
#define POSRE_AVX2 __attribute__((target("avx2")))

// SSSE3: 16 positions; a fat set's second half of the buckets from the
// masks' second lane.
template <int W, bool kFat>
struct ssse3_scan {
  static constexpr int kLanes = 16;
  __m128i lo[W][2], hi[W][2], nib, zero;
  POSRE_SSSE3 explicit ssse3_scan(const set_t *set) noexcept {
    for (int j = 0; j < W; ++j)
      for (int half = 0; half < 2; ++half) {
        lo[j][half] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(set->lo[j] + 16 * half));
        hi[j][half] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(set->hi[j] + 16 * half));
      }
    nib = _mm_set1_epi8(0x0f);
    zero = _mm_setzero_si128();
  }
  // The hit positions of the chunk at q (bit i: position q + i), and each
  // position's buckets into buckets[i].
  POSRE_SSSE3 unsigned chunk(const unsigned char *q, unsigned short *buckets) const noexcept {
    __m128i r0 = _mm_set1_epi8(-1), r1 = r0;
    for (int j = 0; j < W; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + j));
      const __m128i l = _mm_and_si128(x, nib);
      const __m128i h = _mm_and_si128(_mm_srli_epi16(x, 4), nib);
      r0 = _mm_and_si128(r0, _mm_and_si128(_mm_shuffle_epi8(lo[j][0], l),
                                           _mm_shuffle_epi8(hi[j][0], h)));
      if constexpr (kFat)
        r1 = _mm_and_si128(r1, _mm_and_si128(_mm_shuffle_epi8(lo[j][1], l),
                                             _mm_shuffle_epi8(hi[j][1], h)));
    }
    if constexpr (!kFat) r1 = zero;
    const __m128i any = _mm_or_si128(r0, r1);
    const unsigned bits =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero))) & 0xffffu;
    if (bits != 0) {
      // Bucket bits by position: buckets 0..7 in the low byte, 8..15 in
      // the high one.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets), _mm_unpacklo_epi8(r0, r1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets + 8), _mm_unpackhi_epi8(r0, r1));
    }
    return bits;
  }
};

// AVX2: 32 positions of a slim set, or 16 of a fat one.
template <int W, bool kFat>
struct avx2_scan {
  static constexpr int kLanes = kFat ? 16 : 32;
  __m256i lo[W], hi[W], nib, zero;
  POSRE_AVX2 explicit avx2_scan(const set_t *set) noexcept {
    for (int j = 0; j < W; ++j) {
      lo[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(set->lo[j]));
      hi[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(set->hi[j]));
    }
    nib = _mm256_set1_epi8(0x0f);
    zero = _mm256_setzero_si256();
  }
  POSRE_AVX2 unsigned chunk(const unsigned char *q, unsigned short *buckets) const noexcept {
    __m256i r = _mm256_set1_epi8(-1);
    for (int j = 0; j < W; ++j) {
      __m256i x;
      if constexpr (kFat)
        x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + j)));
      else
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + j));
      const __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(x, nib));
      const __m256i h = _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
      r = _mm256_and_si256(r, _mm256_and_si256(l, h));
    }
    unsigned bits = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(r, zero)));
    if (bits == 0) return 0;
    if constexpr (kFat) {
      const __m128i r0 = _mm256_castsi256_si128(r), r1 = _mm256_extracti128_si256(r, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets), _mm_unpacklo_epi8(r0, r1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets + 8), _mm_unpackhi_epi8(r0, r1));
      return (bits | bits >> 16) & 0xffffu;
    } else {
      const __m256i z = _mm256_setzero_si256();
      // unpack works per 128-bit lane: positions 0..7, 16..23 / 8..15, 24..31.
      const __m256i a = _mm256_unpacklo_epi8(r, z), b = _mm256_unpackhi_epi8(r, z);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets), _mm256_castsi256_si128(a));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets + 8), _mm256_castsi256_si128(b));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets + 16), _mm256_extracti128_si256(a, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets + 24), _mm256_extracti128_si256(b, 1));
      return bits;
    }
  }
};

// Forwards: positions [p, end), chunks while their reads end by limit
// (scan_end = limit - W + 1 >= end: positions before it have W bytes).
template <class S>
__attribute__((always_inline)) inline const unsigned char *find_chunks(
    const S &scan, const set_t *set, const unsigned char *&p, const unsigned char *end,
    const unsigned char *scan_end, const unsigned char *limit, long long *hits) noexcept {
  unsigned short buckets[32];
  while (p < end && scan_end - p >= S::kLanes) {
    unsigned bits = scan.chunk(p, buckets);
    if (bits != 0) {
      if (end - p < S::kLanes) bits &= (1u << (end - p)) - 1;
      while (bits != 0) {
        const int i = __builtin_ctz(bits);
        bits &= bits - 1;
        ++*hits;
        if (verify(set, p + i, limit, buckets[i])) return p + i;
      }
    }
    p += S::kLanes;
  }
  return nullptr;
}

// Backwards: positions [begin, p), p <= scan_end, chunks [p - kLanes, p).
template <class S>
__attribute__((always_inline)) inline const unsigned char *find_rev_chunks(
    const S &scan, const set_t *set, const unsigned char *begin, const unsigned char *&p,
    const unsigned char *limit, long long *hits) noexcept {
  unsigned short buckets[32];
  while (p - begin >= S::kLanes) {
    const unsigned char *const q = p - S::kLanes;
    unsigned bits = scan.chunk(q, buckets);
    while (bits != 0) {
      const int i = 31 - __builtin_clz(bits);
      bits &= ~(1u << i);
      ++*hits;
      if (verify(set, q + i, limit, buckets[i])) return q + i;
    }
    p = q;
  }
  return nullptr;
}

template <int W, bool kFat>
POSRE_SSSE3 const unsigned char *find_ssse3(const set_t *set, const unsigned char *p,
                                            const unsigned char *end,
                                            const unsigned char *scan_end,
                                            const unsigned char *limit, long long *hits) noexcept {
  const ssse3_scan<W, kFat> scan(set);
  const unsigned char *hit = find_chunks(scan, set, p, end, scan_end, limit, hits);
  if (hit != nullptr || p >= end) return hit;
  return find_portable(set, p, end, limit, hits);
}

template <int W, bool kFat>
POSRE_AVX2 const unsigned char *find_avx2(const set_t *set, const unsigned char *p,
                                          const unsigned char *end, const unsigned char *scan_end,
                                          const unsigned char *limit, long long *hits) noexcept {
  const avx2_scan<W, kFat> scan(set);
  const unsigned char *hit = find_chunks(scan, set, p, end, scan_end, limit, hits);
  if (hit != nullptr || p >= end) return hit;
  return find_ssse3<W, kFat>(set, p, end, scan_end, limit, hits);
}

template <int W, bool kFat>
POSRE_SSSE3 const unsigned char *find_rev_ssse3(const set_t *set, const unsigned char *begin,
                                                const unsigned char *p,
                                                const unsigned char *limit,
                                                long long *hits) noexcept {
  const ssse3_scan<W, kFat> scan(set);
  const unsigned char *hit = find_rev_chunks(scan, set, begin, p, limit, hits);
  if (hit != nullptr) return hit;
  return find_rev_portable(set, begin, p, limit, hits);
}

template <int W, bool kFat>
POSRE_AVX2 const unsigned char *find_rev_avx2(const set_t *set, const unsigned char *begin,
                                              const unsigned char *p, const unsigned char *limit,
                                              long long *hits) noexcept {
  const avx2_scan<W, kFat> scan(set);
  const unsigned char *hit = find_rev_chunks(scan, set, begin, p, limit, hits);
  if (hit != nullptr) return hit;
  return find_rev_ssse3<W, kFat>(set, begin, p, limit, hits);
}

// The scan for the set's scanner, width and kind, forwards and backwards.
using find_fn = const unsigned char *(*)(const set_t *, const unsigned char *,
                                         const unsigned char *, const unsigned char *,
                                         const unsigned char *, long long *) noexcept;
using find_rev_fn = const unsigned char *(*)(const set_t *, const unsigned char *,
                                             const unsigned char *, const unsigned char *,
                                             long long *) noexcept;

template <bool kFat>
find_fn vector_find(const set_t *set) noexcept {
  const bool avx2 = set->scanner == set_t::SCAN_AVX2;
  switch (set->width) {
    case 1: return avx2 ? find_avx2<1, kFat> : find_ssse3<1, kFat>;
    case 2: return avx2 ? find_avx2<2, kFat> : find_ssse3<2, kFat>;
    case 3: return avx2 ? find_avx2<3, kFat> : find_ssse3<3, kFat>;
    case 4: return avx2 ? find_avx2<4, kFat> : find_ssse3<4, kFat>;
    case 5: return avx2 ? find_avx2<5, kFat> : find_ssse3<5, kFat>;
    default: return avx2 ? find_avx2<6, kFat> : find_ssse3<6, kFat>;
  }
}

template <bool kFat>
find_rev_fn vector_find_rev(const set_t *set) noexcept {
  const bool avx2 = set->scanner == set_t::SCAN_AVX2;
  switch (set->width) {
    case 1: return avx2 ? find_rev_avx2<1, kFat> : find_rev_ssse3<1, kFat>;
    case 2: return avx2 ? find_rev_avx2<2, kFat> : find_rev_ssse3<2, kFat>;
    case 3: return avx2 ? find_rev_avx2<3, kFat> : find_rev_ssse3<3, kFat>;
    case 4: return avx2 ? find_rev_avx2<4, kFat> : find_rev_ssse3<4, kFat>;
    case 5: return avx2 ? find_rev_avx2<5, kFat> : find_rev_ssse3<5, kFat>;
    default: return avx2 ? find_rev_avx2<6, kFat> : find_rev_ssse3<6, kFat>;
  }
}

#undef POSRE_SSSE3
#undef POSRE_AVX2
#endif  // POSRE_LITERALS_X86

// ---------------------------------------------------------------------------
// Building the set.
// ---------------------------------------------------------------------------

// For each byte c a string can hold, the low and the high nibbles of the
// subject bytes that fold to c (bit v: nibble v).
void fold_nibbles(const unsigned char fold[256], unsigned lo[256], unsigned hi[256]) noexcept {
  for (int c = 0; c < 256; ++c) lo[c] = hi[c] = 0;
  for (int x = 0; x < 256; ++x) {
    lo[fold[x]] |= 1u << (x & 15);
    hi[fold[x]] |= 1u << (x >> 4);
  }
}

// How many byte tuples a bucket's masks let through: the product over the
// fingerprint positions of the low and the high nibbles taken.
inline int bits16(unsigned x) noexcept {  // without a call to libgcc's popcount
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0f0fu;
  return static_cast<int>((x + (x >> 8)) & 0x1fu);
}
long long tuples(const unsigned *lo, const unsigned *hi, int width) noexcept {
  long long t = 1;
  for (int j = 0; j < width; ++j) t *= bits16(lo[j]) * bits16(hi[j]);
  return t;
}

// ---------------------------------------------------------------------------
// The walk that finds the set.
// ---------------------------------------------------------------------------

// A branch of the walk: bytes read, and the NFA nodes alive after them
// (deduplicated, in no order; owned).
struct branch {
  int *nodes;
  int nnodes;
  int len;
  bool done;  // ends here (see the file's opening paragraph)
  unsigned char bytes[set_t::kMaxLength];
};

// Sets of more strings are fat (16 buckets).  Over English text, 64
// words scan at 3.2 GB/s slim and 2.7 fat, 72 at 2.7 fat and less slim.
constexpr int kSlimStrings = 64;

// A branch of at most this many nodes is split by a look at all its
// nodes per byte it takes, a larger one by sorting them by byte first.
constexpr int kSmallBranch = 64;

// Nodes gathered by one walk, in all: the walk stops (no set) beyond it.
constexpr long long kWalkWork = 1 << 22;

struct walk {
  const re_dfa_t *dfa;
  branch *cur = nullptr, *next = nullptr;
  int ncur = 0, nnext = 0;
  // stamp[node] == mark: node already gathered into the branch being made.
  unsigned *stamp = nullptr;
  unsigned mark = 0;
  int *scratch = nullptr;  // nodes of the branch being made
  int *by_byte = nullptr;  // a branch's character nodes, ordered by byte
  long long work = 0;

  explicit walk(const re_dfa_t *d) noexcept : dfa(d) {}
  ~walk() {
    for (int i = 0; i < ncur; ++i) re_free(cur[i].nodes);
    for (int i = 0; i < nnext; ++i) re_free(next[i].nodes);
    re_free(cur);
    re_free(next);
    re_free(stamp);
    re_free(scratch);
    re_free(by_byte);
  }
  walk(const walk &) = delete;
  walk &operator=(const walk &) = delete;

  // Adds the closure of node's successor to the branch being made (count
  // nodes in scratch so far); false when the walk has done too much.
  bool gather(int closure_of, int *count) noexcept {
    const re_node_set &c = dfa->eclosures[closure_of];
    work += c.nelem;
    if (work > kWalkWork) return false;
    for (int k = 0; k < c.nelem; ++k) {
      const int node = c.elems[k];
      if (stamp[node] == mark) continue;
      stamp[node] = mark;
      scratch[(*count)++] = node;
    }
    return true;
  }

  // Moves scratch[0..count) into a new branch of `next`.
  reg_errcode_t emit(const branch &parent, int byte, int count) noexcept {
    branch &b = next[nnext];
    b.nodes = count > 0 ? re_malloc<int>(count) : nullptr;
    if (count > 0 && b.nodes == nullptr) return REG_ESPACE;
    if (count > 0) memcpy(b.nodes, scratch, sizeof(int) * static_cast<size_t>(count));
    b.nnodes = count;
    memcpy(b.bytes, parent.bytes, sizeof b.bytes);
    b.len = parent.len;
    if (byte >= 0) b.bytes[b.len++] = static_cast<unsigned char>(byte);
    b.done = byte < 0;
    ++nnext;
    return REG_NOERROR;
  }

  // Whether anything but a plain character can happen at the branch (an
  // epsilon node is only passed through): the bytes it can take next
  // into `bytes` otherwise.
  bool stops(const branch &b, uint64_t bytes[4]) const noexcept {
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
    for (int i = 0; i < b.nnodes; ++i) {
      const re_token_t &tok = dfa->nodes[b.nodes[i]];
      if (IS_EPSILON_NODE(tok.type)) continue;
      if (tok.type != CHARACTER || dfa->nexts[b.nodes[i]] < 0) return true;
      bytes[tok.opr.c >> 6] |= uint64_t(1) << (tok.opr.c & 63);
    }
    return false;
  }

  // The walk: *n strings into out (each len >= 0), or *n = 0 when the
  // walk gives up.
  reg_errcode_t run(unsigned char (*out)[set_t::kMaxLength], int *lens, int *n) noexcept {
    *n = 0;
    const int nodes = dfa->nodes_len;
    cur = re_malloc<branch>(set_t::kMaxStrings);
    next = re_malloc<branch>(set_t::kMaxStrings);
    stamp = re_calloc<unsigned>(nodes);
    scratch = re_malloc<int>(nodes);
    by_byte = re_malloc<int>(nodes);
    if (cur == nullptr || next == nullptr || stamp == nullptr || scratch == nullptr ||
        by_byte == nullptr)
      return REG_ESPACE;
    // The root: the nodes of every initial state.
    ++mark;
    int count = 0;
    const re_dfastate_t *const inits[] = {dfa->init_state, dfa->init_state_word,
                                          dfa->init_state_nl, dfa->init_state_begbuf};
    for (const re_dfastate_t *init : inits) {
      for (int k = 0; k < init->nodes.nelem; ++k) {
        const int node = init->nodes.elems[k];
        if (stamp[node] == mark) continue;
        stamp[node] = mark;
        scratch[count++] = node;
      }
    }
    branch root;
    memset(&root, 0, sizeof root);
    reg_errcode_t err = emit(root, -1, count);
    if (err != REG_NOERROR) return err;
    next[0].done = false;
    std::swap(cur, next);
    std::swap(ncur, nnext);
    for (int depth = 0; depth < set_t::kMaxLength; ++depth) {
      // How many branches one more step makes.
      uint64_t bytes[set_t::kMaxStrings][4];
      int total = 0;
      bool grows = false;
      for (int i = 0; i < ncur; ++i) {
        branch &b = cur[i];
        if (!b.done && (b.len == set_t::kMaxLength || stops(b, bytes[i]))) b.done = true;
        if (b.done) {
          ++total;
          continue;
        }
        const int children = __builtin_popcountll(bytes[i][0]) + __builtin_popcountll(bytes[i][1]) +
                             __builtin_popcountll(bytes[i][2]) + __builtin_popcountll(bytes[i][3]);
        total += children;
        grows = true;
      }
      if (!grows || total > set_t::kMaxStrings) break;
      for (int i = 0; i < ncur; ++i) {
        branch &b = cur[i];
        if (b.done) {
          next[nnext++] = b;  // moves the nodes
          b.nodes = nullptr;
          continue;
        }
        if (b.nnodes <= kSmallBranch) {
          // Few nodes: each child's by a look at all of them.
          for (int c = 0; c < 256; ++c) {
            const uint64_t rest = bytes[i][c >> 6] >> (c & 63);
            if (rest == 0) {
              c |= 63;  // no more in this word
              continue;
            }
            c += __builtin_ctzll(rest);
            ++mark;
            count = 0;
            for (int k = 0; k < b.nnodes; ++k) {
              const int node = b.nodes[k];
              const re_token_t &tok = dfa->nodes[node];
              if (tok.type != CHARACTER || tok.opr.c != c) continue;
              if (!gather(dfa->nexts[node], &count)) return REG_NOERROR;
            }
            err = emit(b, c, count);
            if (err != REG_NOERROR) return err;
          }
          continue;
        }
        // The character nodes by byte (a counting sort), then one child
        // per byte.
        int start[257] = {};
        for (int k = 0; k < b.nnodes; ++k) {
          const re_token_t &tok = dfa->nodes[b.nodes[k]];
          if (tok.type == CHARACTER) ++start[tok.opr.c + 1];
        }
        for (int c = 0; c < 256; ++c) start[c + 1] += start[c];
        int fill[256];
        memcpy(fill, start, sizeof fill);
        for (int k = 0; k < b.nnodes; ++k) {
          const re_token_t &tok = dfa->nodes[b.nodes[k]];
          if (tok.type == CHARACTER) by_byte[fill[tok.opr.c]++] = b.nodes[k];
        }
        for (int c = 0; c < 256; ++c) {
          if (start[c] == start[c + 1]) continue;
          ++mark;
          count = 0;
          for (int k = start[c]; k < start[c + 1]; ++k)
            if (!gather(dfa->nexts[by_byte[k]], &count)) return REG_NOERROR;
          err = emit(b, c, count);
          if (err != REG_NOERROR) return err;
        }
      }
      for (int i = 0; i < ncur; ++i) re_free(cur[i].nodes);
      ncur = 0;
      std::swap(cur, next);
      std::swap(ncur, nnext);
    }
    for (int i = 0; i < ncur; ++i) {
      memcpy(out[i], cur[i].bytes, sizeof out[i]);
      lens[i] = cur[i].len;
    }
    *n = ncur;
    return REG_NOERROR;
  }
};

}  // namespace
}  // namespace literals_detail

reg_errcode_t literal_set_build(const unsigned char *const *strings, const int *lengths, int n,
                                const unsigned char fold[256], re_literal_set **out) noexcept {
  using namespace literals_detail;
  *out = nullptr;
  if (n < 1 || n > set_t::kMaxStrings) return REG_BADPAT;
  // The fingerprint's width: wider ones cost more per chunk and make
  // fewer hits; measured over English text, three bytes serve a few
  // strings best, five up to a few dozen, six beyond.
  int width = n <= 4 ? 3 : n <= 40 ? 5 : 6;
  for (int i = 0; i < n; ++i) {
    if (lengths[i] < 1) return REG_BADPAT;
    if (lengths[i] < width) width = lengths[i];
  }
  // One block: the record, then the per-string arrays (the words first,
  // at the record's alignment).
  static_assert(sizeof(set_t) % alignof(uint32_t) == 0);
  const size_t per_string = 2 * sizeof(uint32_t) + set_t::kMaxLength + 1;
  unsigned char *block =
      re_calloc<unsigned char>(sizeof(set_t) + per_string * static_cast<size_t>(n));
  if (block == nullptr) return REG_ESPACE;
  set_t *set = reinterpret_cast<set_t *>(block);
  unsigned char *after = block + sizeof(set_t);
  set->head = reinterpret_cast<uint32_t *>(after);
  set->head_mask = set->head + n;
  set->str = reinterpret_cast<unsigned char (*)[set_t::kMaxLength]>(set->head_mask + n);
  set->len = reinterpret_cast<unsigned char *>(set->str + n);
  memcpy(set->fold, fold, sizeof set->fold);
  set->exact = true;
  for (int x = 0; x < 256 && set->exact; ++x) set->exact = fold[x] == x;
  set->width = static_cast<unsigned char>(width);
  set->n = n;
  // The strings in lexicographic order, so that neighbours (which share
  // prefixes) meet the same bucket first.
  int order[set_t::kMaxStrings];
  for (int i = 0; i < n; ++i) order[i] = i;
  auto key = [&](int i) { return lengths[i] < set_t::kMaxLength ? lengths[i] : set_t::kMaxLength; };
  std::sort(order, order + n, [&](int a, int b) {
    const int la = key(a), lb = key(b);
    const int c = memcmp(strings[a], strings[b], static_cast<size_t>(la < lb ? la : lb));
    return c != 0 ? c < 0 : la < lb;
  });
  // Each string into the bucket whose masks it widens least (then the
  // bucket with fewer strings).
  unsigned nib_lo[256], nib_hi[256];
  fold_nibbles(fold, nib_lo, nib_hi);
  set->fat = n > kSlimStrings;
  const int nbuckets = set->fat ? 16 : 8;
  unsigned blo[set_t::kMaxBuckets][set_t::kMaxWidth] = {};
  unsigned bhi[set_t::kMaxBuckets][set_t::kMaxWidth] = {};
  int bucket_of[set_t::kMaxStrings], in_bucket[set_t::kMaxBuckets] = {};
  long long bucket_tuples[set_t::kMaxBuckets] = {};  // 0 while empty
  for (int k = 0; k < n; ++k) {
    const int i = order[k];
    unsigned slo[set_t::kMaxWidth], shi[set_t::kMaxWidth];
    for (int j = 0; j < width; ++j) {
      slo[j] = nib_lo[strings[i][j]];
      shi[j] = nib_hi[strings[i][j]];
    }
    int best = 0;
    long long best_cost = -1;
    for (int b = 0; b < nbuckets; ++b) {
      unsigned nlo[set_t::kMaxWidth], nhi[set_t::kMaxWidth];
      for (int j = 0; j < width; ++j) {
        nlo[j] = blo[b][j] | slo[j];
        nhi[j] = bhi[b][j] | shi[j];
      }
      const long long cost = tuples(nlo, nhi, width) - bucket_tuples[b];
      if (best_cost < 0 || cost < best_cost ||
          (cost == best_cost && in_bucket[b] < in_bucket[best])) {
        best = b;
        best_cost = cost;
      }
    }
    bucket_of[i] = best;
    ++in_bucket[best];
    for (int j = 0; j < width; ++j) {
      blo[best][j] |= slo[j];
      bhi[best][j] |= shi[j];
    }
    bucket_tuples[best] = tuples(blo[best], bhi[best], width);
  }
  // The strings by bucket, and the masks.
  int at = 0;
  for (int b = 0; b < set_t::kMaxBuckets; ++b) {
    set->first[b] = static_cast<unsigned char>(at);
    for (int k = 0; k < n; ++k) {
      const int i = order[k];
      if (bucket_of[i] != b) continue;
      set->len[at] = static_cast<unsigned char>(key(i));
      memcpy(set->str[at], strings[i], static_cast<size_t>(key(i)));
      for (int m = 0; m < 4 && m < key(i); ++m) {
        set->head[at] |= uint32_t(strings[i][m]) << (8 * m);
        set->head_mask[at] |= uint32_t(0xff) << (8 * m);
      }
      for (int j = 0; j < width; ++j)
        for (int v = 0; v < 16; ++v) {
          const unsigned char bit = static_cast<unsigned char>(1u << (b & 7));
          if (nib_lo[strings[i][j]] >> v & 1) set->lo[j][16 * (b >> 3) + v] |= bit;
          if (nib_hi[strings[i][j]] >> v & 1) set->hi[j][16 * (b >> 3) + v] |= bit;
        }
      ++at;
    }
  }
  set->first[set_t::kMaxBuckets] = static_cast<unsigned char>(at);
  for (int j = 0; j < set_t::kMaxWidth && !set->fat; ++j) {
    memcpy(set->lo[j] + 16, set->lo[j], 16);
    memcpy(set->hi[j] + 16, set->hi[j], 16);
  }
#ifdef POSRE_LITERALS_X86
  set->scanner = __builtin_cpu_supports("avx2")    ? set_t::SCAN_AVX2
                 : __builtin_cpu_supports("ssse3") ? set_t::SCAN_SSSE3
                                                   : set_t::SCAN_PORTABLE;
#else
  set->scanner = set_t::SCAN_PORTABLE;
#endif
  *out = set;
  return REG_NOERROR;
}

void literal_set_free(re_literal_set *set) noexcept { re_free(set); }

const unsigned char *literal_set_find(const re_literal_set *set, const unsigned char *p,
                                      const unsigned char *end, const unsigned char *limit,
                                      long long *hits) noexcept {
  using namespace literals_detail;
  // Positions from limit - width + 1 on cannot hold a whole string.
  const unsigned char *const scan_end = limit - set->width + 1;
  if (end > scan_end) end = scan_end;
  if (p >= end) return nullptr;
#ifdef POSRE_LITERALS_X86
  if (set->scanner != set_t::SCAN_PORTABLE)
    return (set->fat ? vector_find<true>(set) : vector_find<false>(set))(set, p, end, scan_end,
                                                                        limit, hits);
#endif
  return find_portable(set, p, end, limit, hits);
}

const unsigned char *literal_set_find_rev(const re_literal_set *set, const unsigned char *begin,
                                          const unsigned char *p, const unsigned char *limit,
                                          long long *hits) noexcept {
  using namespace literals_detail;
  const unsigned char *const scan_end = limit - set->width + 1;
  if (p > scan_end) p = scan_end;
  if (p <= begin) return nullptr;
#ifdef POSRE_LITERALS_X86
  if (set->scanner != set_t::SCAN_PORTABLE)
    return (set->fat ? vector_find_rev<true>(set) : vector_find_rev<false>(set))(set, begin, p,
                                                                                limit, hits);
#endif
  return find_rev_portable(set, begin, p, limit, hits);
}

reg_errcode_t literals_choose(const re_dfa_t *dfa, re_prefilter *pf) noexcept {
  using namespace literals_detail;
  // Multi-byte locales: UTF-8 only, and without case folding.
  if (dfa->mb_cur_max > 1 && (!dfa->is_utf8 || pf->icase)) return REG_NOERROR;
  if (dfa->init_state == nullptr || dfa->init_state_word == nullptr ||
      dfa->init_state_nl == nullptr || dfa->init_state_begbuf == nullptr)
    return REG_NOERROR;
  unsigned char strings[set_t::kMaxStrings][set_t::kMaxLength];
  int lens[set_t::kMaxStrings];
  int n;
  {
    walk w(dfa);
    const reg_errcode_t err = w.run(strings, lens, &n);
    if (err != REG_NOERROR) return err;
  }
  if (n == 0) return REG_NOERROR;
  // A string of one byte would make every occurrence of that byte a hit.
  for (int i = 0; i < n; ++i)
    if (lens[i] < 2) return REG_NOERROR;
  const unsigned char *ptrs[set_t::kMaxStrings];
  for (int i = 0; i < n; ++i) ptrs[i] = strings[i];
  re_literal_set *set;
  const reg_errcode_t err = literal_set_build(ptrs, lens, n, pf->fold, &set);
  if (err == REG_ESPACE) return err;
  if (err != REG_NOERROR) return REG_NOERROR;
  pf->set = set;
  pf->kind = re_prefilter::LITERALS;
  return REG_NOERROR;
}

// The first candidate start in [from, to) (to <= length): a position where
// one of the strings begins and that the caller's fastmap admits.
int literals_next(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                  int length, int from, int to, prefilter_state *state) noexcept {
  const unsigned char *p = subject + from;
  const unsigned char *const end = subject + to, *const limit = subject + length;
  for (;;) {
    long long hits = 0;
    const unsigned char *q = literal_set_find(pf->set, p, end, limit, &hits);
    state->candidates += hits > 0 ? hits : 1;
    state->skipped += (q != nullptr ? q : end) - p;
    if (q == nullptr) return -1;
    if (fastmap == nullptr || fastmap[*q]) return static_cast<int>(q - subject);
    p = q + 1;
  }
}

// The last candidate start in [to, from] (from < length), or -1.
int literals_prev(const re_prefilter *pf, const char *fastmap, const unsigned char *subject,
                  int length, int from, int to, prefilter_state *state) noexcept {
  const unsigned char *p = subject + from + 1;
  const unsigned char *const begin = subject + to, *const limit = subject + length;
  for (;;) {
    long long hits = 0;
    const unsigned char *q = literal_set_find_rev(pf->set, begin, p, limit, &hits);
    state->candidates += hits > 0 ? hits : 1;
    state->skipped += p - (q != nullptr ? q + 1 : begin);
    if (q == nullptr) return -1;
    if (fastmap == nullptr || fastmap[*q]) return static_cast<int>(q - subject);
    p = q;
  }
}

void prefilter_free(re_dfa_t *dfa) noexcept {
  re_free(dfa->prefilter.set);
  dfa->prefilter.set = nullptr;
}

}  // namespace posre

#ifdef POSRE_LITERALS_X86
#undef POSRE_LITERALS_X86
#endif
