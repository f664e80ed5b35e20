// The scan passes: leftmost-longest search in time linear in the subject,
// for patterns without back-references, in single-byte locales and under
// UTF-8.
//
// Forward pass.  One walk over the subject finds the end of the
// leftmost-longest match without restarting at each candidate start.  Its
// lazy-DFA states are ordered lists of thread groups: the NFA nodes alive
// for one start position, earliest start first.  A node alive in an
// earlier group is dropped from later ones (whatever it can still match,
// the earlier start matches too, and wins).  Each step consumes the byte in
// every group and then seeds a new group, the initial closure, for the next
// start.  When some group can accept, the groups after it (later starts)
// are cut and seeding stops for good: the match's start is now at most
// that group's.  A later acceptance can only come from that group
// (longer) or an earlier one (leftmost wins and cuts the former), so the
// last acceptance seen before every group has died is the end of the
// leftmost-longest match.  Acceptance before a byte depends on that byte
// (word boundaries, `$`), so it is recorded on the transition: a state
// reached with kMatched says that a match ended just before the byte that
// led to it.
//
// Reverse pass.  From that end, a walk backwards over the subject with the
// reversed NFA (consuming nodes whose consumption leads to the accepting
// node at the end) finds every start of a match with this end; the
// smallest is the leftmost start, because no match starts before the
// leftmost start and the leftmost-longest match is one with this end.
// Contexts mirror: a node's condition on the position before it is checked
// one step later, when that byte has been read.  A pattern whose matches
// all begin at a line's start and span no newline (^.{70,}$ under
// REG_NEWLINE) needs no reverse pass: its match begins after the last
// newline before the end (re_scan_program::line_starts).
//
// Backward search (a negative range): the rightmost start of a match.
// Under UTF-8 the accepting nodes are seeded at character boundaries only,
// and the walk gives up where the scans do.  While the prefilter pays, its candidates from the
// right, each checked by a forward walk from it alone; then one walk down
// over the reversed NFA that seeds the accepting nodes again at every
// position (kSeedEnds: a match may end anywhere), from the subject's end
// or, when no node consumes a newline, from the first newline after the
// range; the first position where a match starts is the answer.  Linear in
// the text it reads.
//
// Both passes keep their states in the search's DFA cache, in the one
// state table of the lazy-DFA core (dfa/dfa.cpp) beside the per-start
// engine's states, charged to the pattern's budget.  When a step takes the cache over the
// budget the cache is cleared (only the current state is in use, and it is
// made again).  When clears come too often for the states to pay for
// themselves (thrash), the pass either stops caching and computes each
// step afresh in two scratch states (still linear, O(subject x pattern)),
// or, when the budget is at least the request's give_up_budget (the meta
// layer sets 1 MiB), gives up and says so: for such patterns (counted
// gaps like x.{0,200}y, whose live starts rarely line up the same way
// twice) the per-start path costs far less than an uncached step per byte.
// Whether later searches try the scan again is the meta layer's choice.
//
// A stop before the subject's end (re_search_2, re_match_2): no match
// reaches past `length`, and the bytes after it (up to `context_end`) give
// only the context at `length` (a multi-byte character there is left to
// the per-start path).
//
// Candidate starts.  While only the newest start's group is alive (an
// "initial" state), the prefilter, or else the fastmap, jumps to the next
// candidate (while jumps pay, measured across the cache's searches);
// no earlier start can still match, so the leftmost start is at least the
// last such jump, and the reverse pass stops there.
//
// The seed group (the initial closure, for the newest start) is not kept
// in a state's data: a flag and the context it was seeded after stand for
// it (kSeeded), and a step over a byte reaches the seed's nodes that take
// that byte from a record per cache (seed_takers).  So a state of a list
// of thousands of words holds the few threads alive beyond the seed.
//
// Cost: one table load per byte once the transitions exist; a new
// transition costs the state's nodes (and the seed's that take the byte)
// times their closures.  Memory: the
// cache's budget, plus the pattern-sized scratch of one cache.
//
// UTF-8.  Under a UTF-8 locale the passes still step over bytes, and a
// state inside a multi-byte character keeps the bytes read so far (or,
// when no node asks which character it is, stand-ins with the same
// decoder state).  The byte that completes the character decodes it,
// upper-cases it under REG_ICASE as the input buffer does (in the search's
// locale, whatever its byte length), and steps every group over it at
// once: the period and character sets take it whole (charset_accepts),
// characters of the pattern byte by byte, and its context (word or not,
// by iswalnum) decides anchors and seeds.  All of it happens when a
// transition is made, never per subject byte.  Starts are seeded at
// character boundaries only, and an acceptance or a start found on a
// multi-byte character is dated back to the character's first byte (the
// state's kBackMask bits).  The decoder's rules are utf8/utf8.h's.
// Text that is not valid UTF-8 is read as the input buffer reads it: a
// byte that begins no valid character (a lone continuation byte, a lead
// cut short, an overlong form) is a character of its own that nothing
// takes but a pattern's character of that byte, with the byte's value as
// its context; the step over the byte that shows a character invalid
// steps over every byte of it so, and over what that byte begins
// (forward_over).  Backwards, continuation bytes wait for the byte that
// starts them, at most five (reverse_over, reverse_shed).
//
// Limits: no back-references (their groups are not regular).  In a
// single-byte locale every other pattern runs here; a character set node
// (COMPLEX_BRACKET) accepts only multi-byte characters, so nothing, and is
// left out.  Under UTF-8 a pattern byte above 0x7f must belong to a
// character the pattern spells out, and byte sets hold ASCII only (both
// hold unless a pattern holds bytes that are not UTF-8).  The passes give
// up where which characters the text holds depends on bytes they do not
// read: a start (the search's, a candidate's) or the start of the range
// of a backward search on a continuation byte, a start after a byte that
// is not part of a valid character, the last start allowed inside a
// character, a character that a stop before the text's end cuts; the
// caller goes on with the per-start path from the last position before
// which no match starts (a second walk up to the give-up finds it).
// Other multi-byte encodings
// never come here.  meta/strategy.cpp says which searches do.  The passes
// find only the whole match; registers come from the per-start machinery
// run from the known start.
//
// Tested by tests/strategy_test.cpp and tests/prefilter_test.cpp against
// the per-start reference search, and by the fuzz targets
// prefilter_diff_fuzz and prefilter_diff_utf8_fuzz.

#include "scan/scan.h"

#include <assert.h>
#include <limits.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/align.h"
#include "dfa/dfa.h"
#include "input/input.h"
#include "utf8/utf8.h"

namespace posre {

namespace scan_detail {
namespace {

// State flags.
constexpr unsigned kMatched = 1;   // a match ended just before the byte that led here
constexpr unsigned kNoSeed = 2;    // forward: no more start positions are seeded
constexpr unsigned kDead = 4;      // nothing is alive and nothing will be: the pass ends
constexpr unsigned kInitial = 8;   // forward: only the newest start's group is alive
constexpr unsigned kStart = 16;    // reverse: a match starts just after the byte that led here
constexpr unsigned kReverse = 32;  // a reverse state (keeps the two kinds apart in the table)
constexpr unsigned kGiveUp = 64;   // UTF-8: the text is not valid UTF-8 here; the scan gives up
// UTF-8: the state lies inside a character; the character's bytes read so
// far follow its groups (or node set) in the data, after kPendingMark.
constexpr unsigned kPending = 128;
// UTF-8: with kMatched (kStart), the match ended (starts) this many bytes
// before (after) the position the flag refers to for a single byte: the
// character that led here was longer than one byte.
constexpr unsigned kBackShift = 8;
constexpr unsigned kBackMask = 7u << kBackShift;
// Forward, with kMatched: the group that accepted was the earliest one
// alive, so the leftmost start is decided (only the end can still grow).
constexpr unsigned kDecided = 1u << 11;
// Reverse: the accepting nodes are seeded again at every position (the
// backward search, where a match may end anywhere).
constexpr unsigned kSeedEnds = 1u << 12;
// Reverse, with kStart and kSeedEnds: the character (or bytes that are
// characters of their own) that led here holds another start further
// left than the one kBackMask gives.
constexpr unsigned kStartsBelow = 1u << 13;
// Forward: the newest start's group is the initial closure, seeded after
// a character of the context in kSeedCtxMask (0 when no node of the
// closure has a condition on it), and is not kept in the data: states
// stay as small as the threads alive beyond it, however wide the closure.
constexpr unsigned kSeeded = 1u << 14;
constexpr unsigned kSeedCtxShift = 15;
constexpr unsigned kSeedCtxMask = 15u << kSeedCtxShift;
constexpr unsigned kSeedBits = kSeeded | kSeedCtxMask;
constexpr int kPendingMark = -2;

inline int back_of(unsigned flags) noexcept { return static_cast<int>((flags & kBackMask) >> kBackShift); }

// One scan state: a header, then the program's nrow successor pointers
// (null until computed), then n ints of data; under UTF-8 the successors
// on bytes above 0x7f in a row of their own (high).  Forward data: groups of node indices,
// each sorted, separated by -1, earliest start first.  Reverse data: one
// sorted node set.  Under UTF-8 a state inside a character (kPending)
// adds kPendingMark and the character's bytes read so far (forward: in
// subject order; reverse: the continuation bytes in reading order).  Hash-consed on (flags, data) in the cache's state
// table, beside the per-start engine's states (link.kind STATE_SCAN);
// one block, which the table frees as such.
struct scan_state {
  dfa_state_link link;  // link.hash: dfa_hash(flags, data, n)
  unsigned flags;
  int n;
  // Successors on the classes from nrow up, indexed by class: no_row()
  // (all null, never written) until the state first steps over such a
  // class, then a row the scan's sub-cache made (re_scan_cache::rows) and
  // frees with the states.
  scan_state **high;
};

// The row of a state that has not stepped over a byte above 0x7f.
scan_state *const kNoRow[256] = {};
inline scan_state **no_row() noexcept { return const_cast<scan_state **>(kNoRow); }

inline scan_state **next_of(scan_state *s) noexcept {
  return reinterpret_cast<scan_state **>(s + 1);
}
// The successor of s on class k (null: not made yet).
inline scan_state *successor(scan_state *s, int k, int nrow) noexcept {
  // A branch, not a select: the row a byte's class picks is known from
  // the byte before s is, so the predicted path loads the successor only.
  if (__builtin_expect(k < nrow, 1)) return next_of(s)[k];
  return s->high[k];
}
inline const int *data_of(const scan_state *s, int nrow) noexcept {
  return reinterpret_cast<const int *>(reinterpret_cast<scan_state *const *>(s + 1) + nrow);
}
inline size_t state_size(int nrow, int n) noexcept {
  return sizeof(scan_state) + static_cast<size_t>(nrow) * sizeof(scan_state *) +
         static_cast<size_t>(n) * sizeof(int);
}

// A row of high successors: its link in the sub-cache's list, then
// nclasses entries (those below nrow unused).
struct high_row {
  high_row *next;
};
inline scan_state **entries_of(high_row *row) noexcept {
  return reinterpret_cast<scan_state **>(row + 1);
}

bool is_consuming(int type) noexcept {
  return type == CHARACTER || type == SIMPLE_BRACKET || type == OP_PERIOD;
}

// Whether a node of this type is kept in forward groups (kept() below),
// for the program's builder, which has no run yet.
bool kept_type(int type, bool utf8) noexcept {
  return is_consuming(type) || type == END_OF_RE || (type == COMPLEX_BRACKET && utf8);
}

// What the scan passes keep in a search-time cache beside their states
// (which are in the cache's state table): the initial states by context,
// the scratch of the passes and the record of candidate jumps.  Owned by
// the cache (its sub-cache slot SUB_CACHE_SCAN) and so by one
// search at a time; nothing here is synchronised.
struct re_scan_cache {
  // Forward initial states by the context before the start (CTX_* bits,
  // 0..15); null until made, and again after a clear.
  scan_state *initial[16];
  // Scratch, sized for the pattern when the cache is made (not charged):
  int *work;             // a successor under construction
  int *work2;            // UTF-8: the groups between the characters of one step
  int work_cap;
  unsigned *stamp;       // per node: == gen when added to the successor
  unsigned gen;
  // UTF-8: the nodes reached inside a character by byte nodes, two
  // levels, each node at most once per level (stamp2 == gen2).
  int *chain[2];
  unsigned *stamp2;
  unsigned gen2;
  // Two states the uncached mode alternates between (made on first use).
  scan_state *scratch[2];
  // UTF-8: the state every byte that makes the text invalid leads to
  // (flags kGiveUp | kDead).
  scan_state *give_up;
  // The rows of high successors of the states in the table, charged to
  // the cache and freed when it frees its states.
  high_row *rows;
  // For a wide initial closure (kSeedTakersFrom nodes or more): the
  // seed's nodes that take each byte class, by the seed's context and the
  // class (seed_at[ctx][class]: an offset into seed_pool, of a count and
  // then the nodes; -1 until made), so that a step over a byte costs the
  // seed's nodes that take it, not the whole closure.  Made on first use,
  // charged to the cache and freed with its states.
  int *seed_at[16];
  int *seed_pool;
  int seed_len;
  int seed_cap;
  // Memory for seed_at or seed_pool ran out in the step being made: the
  // step fails (step() reads and clears it).
  bool out_of_memory;
  // Successors a state of this cache keeps in its own row: every class at
  // first (the fastest steps), the program's nrow from the first clear
  // for the budget on (states of ASCII text stay small when a pattern
  // makes many of them).  Changed only while the cache holds no state.
  int nrow;
  // How well candidate jumps paid in this cache's recent searches (a
  // line-by-line caller makes many short searches): candidates proposed
  // and bytes skipped, halved now and then; and searches made without
  // jumps since they stopped paying, to try them again after a while.
  long long jump_candidates;
  long long jump_skipped;
  unsigned searches_without_jumps;
};

}  // namespace
}  // namespace scan_detail

// ---------------------------------------------------------------------------
// The program: byte classes and reverse edges.
// ---------------------------------------------------------------------------

namespace scan_detail {
namespace {

// Under UTF-8: whether the passes read node i as the input buffer would.
// They take a multi-byte character whole and give up on text that is not
// valid UTF-8, so a pattern byte above 0x7f must be part of a character
// the pattern spells out completely (a chain of CHARACTER nodes, each
// continuation byte marked mb_partial), and byte sets must hold ASCII
// only.
bool utf8_node_ok(const re_dfa_t *dfa, int i) noexcept {
  const re_token_t &tok = dfa->nodes[i];
  if (tok.type == SIMPLE_BRACKET) {
    for (int b = 0x80; b < 256; ++b)
      if (bitset_contain(tok.opr.sbcset, b)) return false;
    return true;
  }
  if (tok.type != CHARACTER || tok.opr.c < 0x80) return true;
  if (tok.mb_partial) return true;  // checked with the character's first byte
  unsigned char st = utf8_decode_step(kUtf8Boundary, tok.opr.c);
  int x = i;
  while (st != kUtf8Boundary && st != kUtf8Invalid) {
    const int next = dfa->nexts[x];
    if (next < 0 || dfa->nodes[next].type != CHARACTER || !dfa->nodes[next].mb_partial) return false;
    x = next;
    st = utf8_decode_step(st, dfa->nodes[x].opr.c);
  }
  return st == kUtf8Boundary;
}

}  // namespace
}  // namespace scan_detail

reg_errcode_t scan_program_build(const regex_t *preg, re_dfa_t *dfa) noexcept {
  re_scan_program *sp = &dfa->scan;
  memset(sp, 0, sizeof *sp);
  const bool utf8 = dfa->mb_cur_max > 1;
  if ((utf8 && !dfa->is_utf8) || dfa->nbackref != 0 || dfa->init_state == nullptr ||
      dfa->nodes_len <= 0 || dfa->nodes_len > (1 << 24))
    return REG_NOERROR;
  const bool icase = (preg->syntax & RE_IGNORE_CASE) != 0;
  const re_byte_model *bytes = &dfa->bytes;
  if (utf8 && icase) {
    // ASCII must fold within ASCII, as the wide folding of subjects does.
    for (int b = 0; b < 0x80; ++b) {
      const wint_t up = towupper(static_cast<wint_t>(b));
      if (up >= 0x80 || static_cast<int>(up) != bytes->fold[b]) return REG_NOERROR;
    }
  }
  // A character set (COMPLEX_BRACKET, which a bracket with a range or a
  // class carries beside its byte set) only accepts multi-byte
  // characters, so on single bytes (a single-byte locale) it accepts
  // nothing: the passes leave it out there.
  for (int i = 0; i < dfa->nodes_len; ++i) {
    const int type = dfa->nodes[i].type;
    if (!scan_detail::is_consuming(type) && type != END_OF_RE && type != COMPLEX_BRACKET &&
        !IS_EPSILON_NODE(type))
      return REG_NOERROR;
    if (utf8 && !scan_detail::utf8_node_ok(dfa, i)) return REG_NOERROR;
  }

  // Byte classes: the byte model's (bytes/bytes.h), valid for every
  // engine.  Under UTF-8 the passes split them further: the model's ASCII
  // classes hold ASCII bytes only (it splits off the bytes that are no
  // character of their own) and come first, so they keep their numbers,
  // and every byte above 0x7f becomes a class of its own, since a state
  // inside a character keeps the bytes read so far and learns them from
  // the classes.  This map is the scan's own; no other engine reads it.
  // The program's own tables, in one block: class_rep (nclasses bytes),
  // then under UTF-8 its byte_class, then fold_class when the model folds
  // some byte; the tables it does not own are the model's byte_class.
  unsigned char utf8_class[256];
  if (utf8) {
    int m = 0;
    for (int b = 0; b < 0x80; ++b) {
      const int k = bytes->byte_class[b];
      assert(k <= m);
      if (k == m) ++m;
      utf8_class[b] = static_cast<unsigned char>(k);
    }
    sp->nrow = m;
    for (int b = 0x80; b < 256; ++b) utf8_class[b] = static_cast<unsigned char>(m++);
    sp->nclasses = m;
    sp->utf8 = true;
    sp->utf8_chars = icase;
    constexpr unsigned kLineAndBuffer = CONSTRAINT_PREV_NEWLINE | CONSTRAINT_NEXT_NEWLINE |
                                        CONSTRAINT_PREV_BEGBUF | CONSTRAINT_NEXT_ENDBUF;
    for (int i = 0; i < dfa->nodes_len; ++i) {
      const re_token_t &tok = dfa->nodes[i];
      if (tok.type == COMPLEX_BRACKET || (tok.type == CHARACTER && tok.opr.c >= 0x80) ||
          (tok.constraint & ~kLineAndBuffer) != 0 ||
          (tok.type == ANCHOR && (static_cast<unsigned>(tok.opr.ctx_type) & ~kLineAndBuffer) != 0))
        sp->utf8_chars = true;
    }
  } else {
    sp->nclasses = bytes->nclasses;
    sp->nrow = sp->nclasses;
  }
  bool folds = false;
  for (int b = 0; b < 256; ++b) folds |= bytes->fold[b] != b;
  const size_t own = static_cast<size_t>(sp->nclasses) + (utf8 ? 256 : 0) + (folds ? 256 : 0);
  sp->tables = re_malloc<unsigned char>(own);
  if (sp->tables == nullptr) {
    scan_program_free(dfa);
    return REG_ESPACE;
  }
  unsigned char *const class_rep = sp->tables;
  unsigned char *next_table = sp->tables + sp->nclasses;
  if (utf8) {
    memcpy(next_table, utf8_class, sizeof utf8_class);
    sp->byte_class = next_table;
    next_table += 256;
  } else {
    sp->byte_class = bytes->byte_class;
  }
  for (int b = 255; b >= 0; --b) class_rep[sp->byte_class[b]] = static_cast<unsigned char>(b);
  sp->class_rep = class_rep;
  // Subject byte -> class of its processed byte.  The folding is the
  // model's: under UTF-8 it folds ASCII only (checked above to agree with
  // the wide folding), and other bytes give up anyway.
  if (folds) {
    for (int b = 0; b < 256; ++b) next_table[b] = sp->byte_class[bytes->fold[b]];
    sp->fold_class = next_table;
  } else {
    sp->fold_class = sp->byte_class;
  }

  // Reverse edges, the accepting nodes and the initial closure.
  const int n = dfa->nodes_len;
  sp->pred_index = re_calloc<int>(static_cast<size_t>(n) + 1);
  sp->in_init = re_calloc<unsigned char>(n);
  if (sp->pred_index == nullptr || sp->in_init == nullptr) {
    scan_program_free(dfa);
    return REG_ESPACE;
  }
  int npred = 0, nends = 0;
  for (int i = 0; i < n; ++i) {
    const int type = dfa->nodes[i].type;
    if (type == END_OF_RE) ++nends;
    if ((scan_detail::is_consuming(type) || (utf8 && type == COMPLEX_BRACKET)) && dfa->nexts[i] >= 0) {
      ++sp->pred_index[dfa->nexts[i] + 1];
      ++npred;
    }
  }
  for (int i = 0; i < n; ++i) sp->pred_index[i + 1] += sp->pred_index[i];
  sp->pred = re_malloc<int>(npred > 0 ? npred : 1);
  sp->ends = re_malloc<int>(nends > 0 ? nends : 1);
  re_array<int> fill(re_malloc<int>(n));
  if (sp->pred == nullptr || sp->ends == nullptr || !fill) {
    scan_program_free(dfa);
    return REG_ESPACE;
  }
  memcpy(fill.get(), sp->pred_index, static_cast<size_t>(n) * sizeof(int));
  for (int i = 0; i < n; ++i) {
    const int type = dfa->nodes[i].type;
    if (type == END_OF_RE) sp->ends[sp->nends++] = i;
    if ((scan_detail::is_consuming(type) || (utf8 && type == COMPLEX_BRACKET)) && dfa->nexts[i] >= 0)
      sp->pred[fill[dfa->nexts[i]]++] = i;
  }
  const re_node_set *init = dfa->init_state->entrance_nodes;
  for (int i = 0; i < init->nelem; ++i) sp->in_init[init->elems[i]] = 1;
  // Contexts that give the same seed: which of the distinct conditions on
  // the position before of the closure's kept nodes each context meets.
  {
    unsigned int conditions[16];
    int nconditions = 0;
    bool many = false;
    for (int i = 0; i < init->nelem && !many; ++i) {
      const re_token_t &tok = dfa->nodes[init->elems[i]];
      if (!scan_detail::kept_type(tok.type, utf8) || tok.constraint == 0) continue;
      int k = 0;
      while (k < nconditions && conditions[k] != tok.constraint) ++k;
      if (k == nconditions) {
        if (nconditions == 16)
          many = true;  // (not expected: keep every context apart)
        else
          conditions[nconditions++] = tok.constraint;
      }
    }
    unsigned met[16];
    for (unsigned ctx = 0; ctx < 16; ++ctx) {
      met[ctx] = 0;
      for (int k = 0; k < nconditions; ++k)
        if (!prev_constraint_unmet(conditions[k], ctx)) met[ctx] |= 1u << k;
      unsigned same = ctx;
      if (!many)
        for (unsigned other = 0; other < ctx; ++other)
          if (met[other] == met[ctx]) {
            same = other;
            break;
          }
      sp->seed_ctx[ctx] = static_cast<unsigned char>(same);
    }
  }
  sp->line_starts = true;
  for (int i = 0; i < init->nelem && sp->line_starts; ++i) {
    const re_token_t &tok = dfa->nodes[init->elems[i]];
    if (!scan_detail::kept_type(tok.type, utf8)) continue;
    for (unsigned ctx = 0; ctx < 16; ++ctx)
      if (!(ctx & (CTX_NEWLINE | CTX_BEGBUF)) && !prev_constraint_unmet(tok.constraint, ctx))
        sp->line_starts = false;
  }
  sp->no_newline = true;
  for (int i = 0; i < dfa->nodes_len; ++i) {
    const re_token_t &tok = dfa->nodes[i];
    if ((tok.type == CHARACTER && tok.opr.c == '\n') ||
        (tok.type == SIMPLE_BRACKET && bitset_contain(tok.opr.sbcset, '\n')) ||
        (tok.type == OP_PERIOD && period_accepts_byte(preg->syntax, '\n')))
      sp->no_newline = false;  // (a character set takes multi-byte characters only)
  }
  sp->usable = true;
  return REG_NOERROR;
}

void scan_fastmap_set(re_scan_program *sp, const char *fastmap) noexcept {
  static_assert(sizeof sp->fastmap * 8 == 256, "one bit per byte");
  memset(sp->fastmap, 0, sizeof sp->fastmap);
  for (int b = 0; b < 256; ++b)
    if (fastmap[b] != 0) sp->fastmap[b / 32] |= 1u << (b % 32);
}

bool scan_fastmap_same(const re_scan_program *sp, const char *fastmap) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes a step: the mask of their nonzero entries against the
  // sixteen bits they have in the program's words.
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 16; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(fastmap + 16 * i));
    const unsigned admitted =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xffffu;
    if (admitted != ((sp->fastmap[i / 2] >> (16 * (i % 2))) & 0xffffu)) return false;
  }
  return true;
#else
  for (int w = 0; w < 8; ++w) {
    unsigned bits = 0;
    for (int j = 0; j < 32; ++j) bits |= static_cast<unsigned>(fastmap[32 * w + j] != 0) << j;
    if (bits != sp->fastmap[w]) return false;
  }
  return true;
#endif
}

void scan_program_free(re_dfa_t *dfa) noexcept {
  re_scan_program *sp = &dfa->scan;
  re_free(sp->pred_index);
  re_free(sp->pred);
  re_free(sp->ends);
  re_free(sp->in_init);
  re_free(sp->tables);
  sp->pred_index = sp->pred = sp->ends = nullptr;
  sp->in_init = nullptr;
  sp->tables = nullptr;
  sp->byte_class = sp->class_rep = sp->fold_class = nullptr;
  sp->usable = false;
}

// ---------------------------------------------------------------------------
// The cache of scan states.
// ---------------------------------------------------------------------------

namespace scan_detail {
namespace {

// The scan passes' sub-cache of a DFA cache: null until the first scan
// search with the cache makes it (scan_cache_get).
inline re_scan_cache *scan_cache_of(const re_dfa_cache_t *cache) noexcept {
  return static_cast<re_scan_cache *>(cache->sub[SUB_CACHE_SCAN].data);
}

// Forgets the sub-cache's pointers into the state table; the DFA cache
// calls it through its slot whenever it frees its states.
void scan_cache_drop(re_dfa_cache_t *cache) noexcept {
  re_scan_cache *sc = scan_cache_of(cache);
  if (sc == nullptr) return;
  for (scan_state *&s : sc->initial) s = nullptr;
  while (high_row *row = sc->rows) {
    sc->rows = row->next;
    re_free(row);
  }
  for (int *&row : sc->seed_at) {
    re_free(row);
    row = nullptr;
  }
  re_free(sc->seed_pool);
  sc->seed_pool = nullptr;
  sc->seed_len = sc->seed_cap = 0;
}

// Frees the whole sub-cache; the DFA cache calls it through its slot when
// it is freed itself.
void scan_cache_free(re_dfa_cache_t *cache) noexcept {
  re_scan_cache *sc = scan_cache_of(cache);
  if (sc == nullptr) return;
  scan_cache_drop(cache);
  re_free(sc->work);
  re_free(sc->work2);
  re_free(sc->stamp);
  re_free(sc->chain[0]);
  re_free(sc->chain[1]);
  re_free(sc->stamp2);
  re_free(sc->scratch[0]);
  re_free(sc->scratch[1]);
  re_free(sc->give_up);
  re_free(sc);
  cache->sub[SUB_CACHE_SCAN].data = nullptr;
}

// Tuning of the passes.  None of these changes a result, only speed; the
// choice of engine (and when a scan gives up) is meta/strategy.cpp's.
//
// Thrash: a scan whose cache has been cleared kThrashClears times and was
// last cleared after fewer than kThrashBytesPerState subject bytes per
// state made since the clear before.  A state that is not reached again
// within some 16 bytes on average costs more to make (its nodes times
// their closures) than the transitions it saves; three clears keep one
// unlucky stretch of text from deciding.
constexpr int kThrashClears = 3;
constexpr long long kThrashBytesPerState = 16;
// Searches without candidate jumps, after they stopped paying, before a
// search tries them again: the text a line-by-line caller feeds may
// change, and one search in 256 that jumps costs little when they still
// do not pay.
constexpr unsigned kSearchesBeforeJumpRetry = 256;
// Above this many candidates the jump record is halved, so that it
// follows the cache's recent searches rather than all of them.
constexpr long long kJumpHistory = 1 << 16;
// Initial closures of at least this many nodes keep a record of their
// nodes by byte class (re_scan_cache::seed_at); smaller ones are gone
// through at each step, which costs less than the record's memory.
constexpr int kSeedTakersFrom = 32;

re_scan_cache *scan_cache_get(re_dfa_cache_t *cache) noexcept {
  if (re_scan_cache *made = scan_cache_of(cache)) return made;
  const re_dfa_t *dfa = cache->dfa;
  re_scan_cache *sc = re_calloc<re_scan_cache>(1);
  if (sc == nullptr) return nullptr;
  // A forward successor holds each node at most once, and at most one
  // separator per node, then (inside a character) a mark and up to six
  // bytes.
  sc->work_cap = 2 * dfa->nodes_len + 2 + 1 + kUtf8MaxLength;
  sc->nrow = dfa->scan.nclasses;
  sc->work = re_malloc<int>(sc->work_cap);
  sc->stamp = re_calloc<unsigned>(dfa->nodes_len);
  bool utf8_ok = true;
  if (dfa->scan.utf8) {
    sc->give_up = static_cast<scan_state *>(re_calloc_bytes(state_size(sc->nrow, 0), 1));
    if (sc->give_up != nullptr) {
      sc->give_up->flags = kGiveUp | kDead;
      sc->give_up->high = no_row();
    }
    sc->work2 = re_malloc<int>(sc->work_cap);
    sc->chain[0] = re_malloc<int>(dfa->nodes_len);
    sc->chain[1] = re_malloc<int>(dfa->nodes_len);
    sc->stamp2 = re_calloc<unsigned>(dfa->nodes_len);
    utf8_ok = sc->give_up != nullptr && sc->work2 != nullptr && sc->chain[0] != nullptr &&
              sc->chain[1] != nullptr && sc->stamp2 != nullptr;
  }
  if (sc->work == nullptr || sc->stamp == nullptr || !utf8_ok) {
    re_free(sc->work);
    re_free(sc->work2);
    re_free(sc->stamp);
    re_free(sc->give_up);
    re_free(sc->chain[0]);
    re_free(sc->chain[1]);
    re_free(sc->stamp2);
    re_free(sc);
    return nullptr;
  }
  cache->sub[SUB_CACHE_SCAN] = re_sub_cache{sc, scan_cache_drop, scan_cache_free};
  return sc;
}

// ---------------------------------------------------------------------------
// One scan: the subject, its byte map, and how states are kept.
// ---------------------------------------------------------------------------

struct scan_run {
  const regex_t *preg;
  const re_dfa_t *dfa;
  const re_scan_program *sp;
  re_dfa_cache_t *cache;
  re_scan_cache *sc;
  const scan_request *req;
  // Subject byte -> class, after the translation table and case folding,
  // and subject byte -> processed byte (what the nodes compare with): the
  // program's fold_class and the byte model's fold, or own_cls and
  // own_proc under a translation table.
  const unsigned char *cls;
  const unsigned char *proc;
  unsigned char own_cls[256];
  unsigned char own_proc[256];
  // Uncached mode: successors go to the scratch states in turn.
  bool uncached;
  int next_scratch;
  // Clears of this scan and the position of the last one, to tell
  // thrashing.
  int clears;
  long long last_clear_pos;
  // The scan stopped and hands the search to another engine: under UTF-8
  // the text it needed is not valid UTF-8 (NON_UTF8), or its states
  // did not pay (THRASH, see settle_budget).  NONE while it goes on.
  scan_give_up gave_up;
};

// Context of a processed byte as the byte before a position.
unsigned byte_context(const scan_run *r, unsigned char c) noexcept {
  return byte_model_context(&r->dfa->bytes, c, r->preg->newline_anchor);
}

// ---------------------------------------------------------------------------
// UTF-8 characters.
// ---------------------------------------------------------------------------

// A multi-byte character as the nodes see it: its processed bytes
// (translated, and under REG_ICASE upper-cased as the input buffer does
// it: a lower-case letter becomes its upper case when the locale can
// encode it, whatever its length), its wide value after that, the bytes
// it spans in the subject, and its context as the character before a
// position.  Decoding and folding run when a transition is made, in the
// search's locale as the input buffer's do, never per subject byte.
struct scan_char {
  unsigned char bytes[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
  int len;
  int raw_len;
  wint_t wc;
  unsigned ctx;
};

// Fills *c from the processed bytes b[0..n), which the decoder reads as
// one character (checked by the caller).
void make_char(const scan_run *r, const unsigned char *b, int n, scan_char *c) noexcept {
  uint32_t cp = n == 1 ? b[0] : b[0] & (0x7fu >> n);
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (b[i] & 0x3fu);
  memcpy(c->bytes, b, static_cast<size_t>(n));
  c->len = c->raw_len = n;
  c->wc = static_cast<wint_t>(cp);
  if ((r->preg->syntax & RE_IGNORE_CASE) && iswlower(c->wc)) {
    const wint_t upper = towupper(c->wc);
    char encoded[MB_LEN_MAX];
    mbstate_t st;
    memset(&st, 0, sizeof st);
    const size_t m = wcrtomb(encoded, static_cast<wchar_t>(upper), &st);
    if (m != static_cast<size_t>(-1) && m >= 1 && m <= sizeof c->bytes) {
      memcpy(c->bytes, encoded, m);
      c->len = static_cast<int>(m);
      c->wc = upper;
    }
  }
  if (c->len == 1)
    c->ctx = byte_context(r, c->bytes[0]);
  else
    c->ctx = (iswalnum(c->wc) || c->wc == L'_') ? CTX_WORD : 0;
}

// The character that starts at p, when the decoder reads one there that
// ends within the subject: false otherwise (invalid, or cut off).
bool char_at(const scan_run *r, int p, scan_char *c) noexcept {
  unsigned char b[kUtf8MaxLength];
  unsigned char st = kUtf8Boundary;
  for (int i = 0; i < kUtf8MaxLength && p + i < r->req->length; ++i) {
    b[i] = r->proc[r->req->subject[p + i]];
    st = utf8_decode_step(st, b[i]);
    if (st == kUtf8Invalid) return false;
    if (st == kUtf8Boundary) {
      make_char(r, b, i + 1, c);
      return true;
    }
  }
  return false;
}

// The character that ends at p (p > 0), when one does: every byte that is
// not a continuation byte starts a character, so it is the one that
// starts at the last such byte before p, if it ends exactly at p.
bool char_before(const scan_run *r, int p, scan_char *c) noexcept {
  for (int k = 1; k <= kUtf8MaxLength && p - k >= 0; ++k) {
    const unsigned char b = r->proc[r->req->subject[p - k]];
    if ((b & 0xc0) == 0x80) continue;
    return char_at(r, p - k, c) && c->raw_len == k;
  }
  return false;
}

// Under UTF-8, the context of a byte above 0x7f that the decoder takes as
// a character of its own (it begins no valid character): the input
// buffer gives such a byte its own value as the character's, so it is a
// word character when that value is a letter or digit (0xe9 is é).
unsigned invalid_context(unsigned char c) noexcept {
  return iswalnum(static_cast<wint_t>(c)) ? CTX_WORD : 0;
}

// The context of the processed byte at q, or under UTF-8, when it is not
// ASCII, of the character that ends just after q (ending) or starts at q
// (q a character boundary).  A character that starts at q may be a byte
// of its own (text that is not valid UTF-8).  Gives up (NON_UTF8) where
// the character that ends after q is not a valid one (which bytes before
// make it is the per-start path's question), and where the one that
// starts at q may go on past a stop before the text's end.
unsigned text_context(scan_run *r, int q, bool ending) noexcept {
  const unsigned char c = r->proc[r->req->subject[q]];
  if (!r->sp->utf8 || c < 0x80) return byte_context(r, c);
  scan_char ch;
  if (ending ? char_before(r, q + 1, &ch) : char_at(r, q, &ch)) return ch.ctx;
  if (ending || (r->req->length < r->req->context_end && q + kUtf8MaxLength > r->req->length)) {
    r->gave_up = scan_give_up::NON_UTF8;
    return 0;
  }
  return invalid_context(c);
}

// Context before position p, as the input buffer gives it for a search
// started at p: the byte before, translated and folded, classified as the
// passes classify every other byte (by the pattern's word bytes); under
// UTF-8 the character before.  Gives up (NON_UTF8) where the text before
// p is not valid UTF-8, or p lies inside a character.
unsigned start_context(scan_run *r, int p) noexcept {
  if (p == 0) return (r->req->eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
  return text_context(r, p - 1, true);
}

// Under UTF-8, whether p is a position the decoder can stand at as far as
// the scan can tell: not a continuation byte.  (Whether the text before is
// valid is the context's question.)
inline bool at_char_start(const scan_run *r, int p) noexcept {
  return !r->sp->utf8 || p >= r->req->context_end || (r->proc[r->req->subject[p]] & 0xc0) != 0x80;
}

// A candidate start q found at or after `from`, moved back to the start of
// the character that holds it (not before `from`) under UTF-8.
inline int char_start_from(const scan_run *r, int from, int q) noexcept {
  while (q > from && !at_char_start(r, q)) --q;
  return q;
}

// The context a seed at p is made in: start_context, or 0 when no node
// of the initial closure has a constraint (every context gives the same
// seed then).
inline unsigned seed_context(scan_run *r, int p) noexcept {
  return r->dfa->init_state->has_constraint ? start_context(r, p) : 0;
}

// Context of position p as the position after a match end: the byte (or
// under UTF-8 the character) at p.  Gives up (NON_UTF8) where no character
// starts at p.
unsigned end_context(scan_run *r, int p) noexcept {
  const scan_request *req = r->req;
  if (p >= req->length) {
    if (p >= req->context_end) return (req->eflags & REG_NOTEOL) ? CTX_ENDBUF : CTX_NEWLINE | CTX_ENDBUF;
    // The text goes on past the last position a match may reach: the
    // context is the byte there.  A multi-byte character there is left to
    // the per-start path.
    const unsigned char c = r->proc[req->subject[p]];
    if (r->sp->utf8 && c >= 0x80) {
      r->gave_up = scan_give_up::NON_UTF8;
      return 0;
    }
    return byte_context(r, c);
  }
  return text_context(r, p, false);
}

bool accepts_byte(const scan_run *r, const re_token_t &tok, unsigned char c,
                  unsigned ctx) noexcept {
  bool ok;
  switch (tok.type) {
    case CHARACTER:
      ok = tok.opr.c == c;
      break;
    case SIMPLE_BRACKET:
      ok = bitset_contain(tok.opr.sbcset, c);
      break;
    case OP_PERIOD:
      ok = period_accepts_byte(r->preg->syntax, c);
      break;
    default:
      return false;
  }
  return ok && !(tok.constraint && next_constraint_unmet(tok.constraint, ctx));
}

// Whether a node of this type is kept in forward groups: the nodes that
// consume bytes, the accepting node, and under UTF-8 the character sets,
// which accept only multi-byte characters (none on the ASCII the passes
// read) but keep their thread alive up to the byte where the scan gives
// up.  In a single-byte locale a character set accepts nothing at all.
bool kept(const scan_run *r, int type) noexcept { return kept_type(type, r->sp->utf8); }

bool prev_ok(const re_token_t &tok, unsigned ctx) noexcept {
  return !(tok.constraint && prev_constraint_unmet(tok.constraint, ctx));
}

void next_gen(re_scan_cache *sc, int nodes) noexcept {
  if (++sc->gen == 0) {
    memset(sc->stamp, 0, static_cast<size_t>(nodes) * sizeof(unsigned));
    sc->gen = 1;
  }
}

void next_gen2(re_scan_cache *sc, int nodes) noexcept {
  if (++sc->gen2 == 0) {
    memset(sc->stamp2, 0, static_cast<size_t>(nodes) * sizeof(unsigned));
    sc->gen2 = 1;
  }
}

// Appends to work the kept nodes of the closure after consuming node x
// that are alive after context ctx and not yet stamped.
int add_closure(const scan_run *r, int x, unsigned ctx, int wn) noexcept {
  re_scan_cache *sc = r->sc;
  const re_node_set *cl = &r->dfa->eclosures[r->dfa->nexts[x]];
  for (int k = 0; k < cl->nelem; ++k) {
    const int m = cl->elems[k];
    const re_token_t &tok = r->dfa->nodes[m];
    if (!kept(r, tok.type)) continue;
    if (sc->stamp[m] == sc->gen) continue;
    sc->stamp[m] = sc->gen;
    if (prev_ok(tok, ctx)) sc->work[wn++] = m;
  }
  return wn;
}

// Nodes that consume a multi-byte character byte by byte: characters of
// the pattern (a multi-byte one is a chain of them) and byte sets.  The
// period and character sets take such a character whole.
inline bool is_byte_node(int type) noexcept { return type == CHARACTER || type == SIMPLE_BRACKET; }

// Whether node tok takes the multi-byte character c whole (the period,
// which takes every one, or a character set that lists it), its condition
// on the character met.
bool accepts_char(const re_token_t &tok, const scan_char &c) noexcept {
  bool ok;
  if (tok.type == OP_PERIOD)
    ok = true;  // a multi-byte character is neither a newline nor NUL
  else if (tok.type == COMPLEX_BRACKET)
    ok = charset_accepts(tok.opr.mbcset, c.wc);
  else
    return false;
  return ok && !(tok.constraint && next_constraint_unmet(tok.constraint, c.ctx));
}

// Forward: from byte node x, the paths over the bytes of the multi-byte
// character c; the nodes after its last byte are appended to work as
// add_closure does.
int forward_chain(const scan_run *r, int x, const scan_char &c, int wn) noexcept {
  const re_dfa_t *dfa = r->dfa;
  re_scan_cache *sc = r->sc;
  int *cur = sc->chain[0], *nxt = sc->chain[1];
  int ncur = 1;
  cur[0] = x;
  for (int k = 0; k < c.len && ncur > 0; ++k) {
    const bool last = k == c.len - 1;
    int nn = 0;
    next_gen2(sc, dfa->nodes_len);
    for (int i = 0; i < ncur; ++i) {
      const int t = cur[i];
      if (!accepts_byte(r, dfa->nodes[t], c.bytes[k], c.ctx) || dfa->nexts[t] < 0) continue;
      if (last) {
        wn = add_closure(r, t, c.ctx, wn);
        continue;
      }
      const re_node_set *cl = &dfa->eclosures[dfa->nexts[t]];
      for (int j = 0; j < cl->nelem; ++j) {
        const int m = cl->elems[j];
        if (!is_byte_node(dfa->nodes[m].type) || sc->stamp2[m] == sc->gen2) continue;
        sc->stamp2[m] = sc->gen2;
        nxt[nn++] = m;
      }
    }
    std::swap(cur, nxt);
    ncur = nn;
  }
  return wn;
}

// The flags of a state whose newest group is the seed made after a
// character of context ctx.
inline unsigned seed_flags(const scan_run *r, unsigned ctx) noexcept {
  return kSeeded | (static_cast<unsigned>(r->sp->seed_ctx[ctx & 15u]) << kSeedCtxShift);
}
inline unsigned seed_ctx_of(unsigned flags) noexcept { return (flags & kSeedCtxMask) >> kSeedCtxShift; }

// Calls f(m) for every node m of the seed made after context ctx: the
// kept nodes of the initial closure alive after ctx.  (Those alive in an
// earlier group too are called as well: whatever they reach, the earlier
// group has reached and stamped first.)
template <class F>
inline void for_each_seed(const scan_run *r, unsigned ctx, F f) noexcept {
  const re_node_set *init = r->dfa->init_state->entrance_nodes;
  for (int k = 0; k < init->nelem; ++k) {
    const int m = init->elems[k];
    const re_token_t &tok = r->dfa->nodes[m];
    if (kept(r, tok.type) && prev_ok(tok, ctx)) f(m);
  }
}

// Whether the seed made after context seed_ctx accepts before a character
// of context ctx (the pattern matches empty there).
bool seed_accepts(const scan_run *r, unsigned seed_ctx, unsigned ctx) noexcept {
  const re_scan_program *sp = r->sp;
  for (int i = 0; i < sp->nends; ++i) {
    const int e = sp->ends[i];
    if (sp->in_init[e] && prev_ok(r->dfa->nodes[e], seed_ctx) &&
        check_halt_node_context(r->dfa, e, ctx))
      return true;
  }
  return false;
}

// The nodes of the seed made after context seed_ctx that take the
// processed byte c (of context byte_context(c)) and lead on, in *list
// (valid until the next call): from the cache's record for c's class, made
// now when new.  False for a closure below kSeedTakersFrom nodes (the
// caller goes through the seed), and when memory runs out (the step then
// fails: out_of_memory).
bool seed_takers(const scan_run *r, unsigned seed_ctx, unsigned char c, const int **list,
                 int *n) noexcept {
  re_scan_cache *sc = r->sc;
  if (r->dfa->init_state->entrance_nodes->nelem < kSeedTakersFrom) return false;
  int *&row = sc->seed_at[seed_ctx & 15];
  if (row == nullptr) {
    const int nclasses = r->sp->nclasses;
    row = re_malloc<int>(nclasses);
    if (row == nullptr) {
      sc->out_of_memory = true;
      return false;
    }
    memset(row, 0xff, static_cast<size_t>(nclasses) * sizeof(int));
    cache_charge(r->cache, static_cast<size_t>(nclasses) * sizeof(int));
  }
  int &slot = row[r->sp->byte_class[c]];
  if (slot < 0) {
    const int most = r->dfa->init_state->entrance_nodes->nelem + 1;
    if (sc->seed_len > sc->seed_cap - most) {
      if (most > INT_MAX / 2 - sc->seed_len) {
        sc->out_of_memory = true;
        return false;
      }
      int cap = sc->seed_cap > 0 ? sc->seed_cap : 256;
      while (cap < sc->seed_len + most) cap *= 2;
      int *grown = re_realloc(sc->seed_pool, static_cast<size_t>(cap));
      if (grown == nullptr) {
        sc->out_of_memory = true;
        return false;
      }
      cache_charge(r->cache, static_cast<size_t>(cap - sc->seed_cap) * sizeof(int));
      sc->seed_pool = grown;
      sc->seed_cap = cap;
    }
    const unsigned ctx = byte_context(r, c);
    const int at = sc->seed_len;
    int k = at + 1;
    for_each_seed(r, seed_ctx, [&](int m) {
      if (r->dfa->nexts[m] >= 0 && accepts_byte(r, r->dfa->nodes[m], c, ctx)) sc->seed_pool[k++] = m;
    });
    sc->seed_pool[at] = k - at - 1;
    sc->seed_len = k;
    slot = at;
  }
  *list = sc->seed_pool + slot + 1;
  *n = sc->seed_pool[slot];
  return true;
}

// Appends to work, as a group of its own, the seed made after context
// ctx without the nodes already stamped (alive in earlier groups); returns
// the new length.
int add_seed(const scan_run *r, int wn, unsigned ctx) noexcept {
  re_scan_cache *sc = r->sc;
  const int from = wn;
  for_each_seed(r, ctx, [&](int m) {
    if (sc->stamp[m] == sc->gen) return;
    sc->stamp[m] = sc->gen;
    sc->work[wn++] = m;
  });
  std::sort(sc->work + from, sc->work + wn);
  return wn;
}

// The forward successor of groups d[0..sn) (flags of the state they
// come from) on one character: a byte c with context ctx when ch is null,
// else the multi-byte character *ch.  The character spans back + 1 bytes
// of the subject.  Under UTF-8, own_byte: c is a byte above 0x7f that
// begins no valid character, a character of its own, which the period
// does not take (nor do byte sets, which hold ASCII only there; a
// pattern's character takes it as the input buffer's byte, though no
// pattern character completes on such bytes).  Built in work; returns the
// flags.
unsigned forward_groups(const scan_run *r, unsigned from_flags, const int *d, int sn,
                        unsigned char c, unsigned ctx, const scan_char *ch, int back, int *n,
                        bool own_byte = false) noexcept {
  const re_dfa_t *dfa = r->dfa;
  re_scan_cache *sc = r->sc;
  unsigned flags = from_flags & kNoSeed;
  // The seed group (kSeeded: not in d) comes after d's groups.
  bool seed = (from_flags & kSeeded) != 0;
  const unsigned seed_ctx = seed_ctx_of(from_flags);

  // Groups after the first one that can accept here are cut.
  int limit = sn;
  bool earliest = true;  // no group before d[i]'s
  bool cut = false;
  for (int i = 0; i < sn; ++i) {
    const int x = d[i];
    if (x < 0) earliest = false;
    if (x < 0 || dfa->nodes[x].type != END_OF_RE) continue;
    if (!check_halt_node_context(dfa, x, ctx)) continue;
    while (i < sn && d[i] >= 0) ++i;
    limit = i;
    seed = false;
    cut = true;
    flags |= kMatched | kNoSeed | static_cast<unsigned>(back) << kBackShift;
    if (earliest) flags |= kDecided;
    break;
  }
  if (!cut && seed && seed_accepts(r, seed_ctx, ctx)) {
    flags |= kMatched | kNoSeed | static_cast<unsigned>(back) << kBackShift;
    if (sn == 0) flags |= kDecided;
  }

  next_gen(sc, dfa->nodes_len);
  int wn = 0, group_from = 0;
  auto take = [&](int x) {
    const re_token_t &tok = dfa->nodes[x];
    if (dfa->nexts[x] < 0) return;
    if (ch == nullptr) {
      if (accepts_byte(r, tok, c, ctx) && !(own_byte && tok.type == OP_PERIOD))
        wn = add_closure(r, x, ctx, wn);
    } else if (is_byte_node(tok.type)) {
      wn = forward_chain(r, x, *ch, wn);
    } else if (accepts_char(tok, *ch)) {
      wn = add_closure(r, x, ctx, wn);
    }
  };
  for (int i = 0; i <= limit; ++i) {
    if (i == limit || d[i] < 0) {
      if (wn > group_from) {
        std::sort(sc->work + group_from, sc->work + wn);
        sc->work[wn++] = -1;
        group_from = wn;
      }
      if (i == limit) break;
      continue;
    }
    take(d[i]);
  }
  if (seed) {
    const int *takers;
    int ntakers;
    if (ch == nullptr && !own_byte && ctx == byte_context(r, c) &&
        seed_takers(r, seed_ctx, c, &takers, &ntakers)) {
      for (int i = 0; i < ntakers; ++i) wn = add_closure(r, takers[i], ctx, wn);
    } else {
      for_each_seed(r, seed_ctx, take);
    }
    if (wn > group_from) {
      std::sort(sc->work + group_from, sc->work + wn);
      sc->work[wn++] = -1;
    }
  }
  const bool consumed = wn > 0;
  if (!(flags & kNoSeed)) {
    flags |= seed_flags(r, ctx);
    if (!consumed) flags |= kInitial;
  }
  if (wn > 0 && sc->work[wn - 1] == -1) --wn;
  if (wn == 0 && (flags & kNoSeed)) flags |= kDead;
  *n = wn;
  return flags;
}

// The length of the groups (or node set) in s's data: all of it, or the
// part before kPendingMark inside a character.
int groups_len(const scan_state *s, const int *d) noexcept {
  if (!(s->flags & kPending)) return s->n;
  int i = s->n - 1;
  while (d[i] != kPendingMark) --i;
  return i;
}

unsigned reverse_set(const scan_run *r, const int *d, int sn, unsigned char c, unsigned ctx,
                     const scan_char *ch, int back, int *n, bool own_byte = false) noexcept;

// When no node asks which character it reads (utf8_chars unset), a state
// inside a character keeps bytes that stand for the ones read: the same
// decoder state, so the same validity, with far fewer states.  A lead byte
// stands for its decoder class, and the continuation byte after it for the
// range the lead allows it in; any other continuation byte is 0x80.
unsigned char canonical_byte(const unsigned char *b, int nb) noexcept {
  const unsigned char c = b[nb - 1];
  if (nb == 1) {
    if (c < 0xe0) return 0xc2;
    if (c == 0xe0 || c == 0xed || c == 0xf0 || c == 0xf8 || c >= 0xfc) return c;
    if (c < 0xf0) return 0xe1;
    if (c < 0xf8) return 0xf1;
    return 0xf9;
  }
  if (nb == 2) {
    switch (b[0]) {
      case 0xe0: return 0xa0;
      case 0xf0: return 0x90;
      case 0xf8: return 0x88;
      case 0xfc: return 0x84;
      default: return 0x80;
    }
  }
  return 0x80;
}

// Reverse: the continuation byte read last before the character's lead
// byte, reduced to the range that decides validity with any lead.
unsigned char canonical_first_continuation(unsigned char c) noexcept {
  return c >= 0xa0 ? 0xa0 : c >= 0x90 ? 0x90 : c >= 0x88 ? 0x88 : c >= 0x84 ? 0x84 : 0x80;
}

unsigned seed_ends(const scan_run *r, unsigned flags, unsigned ctx, int *n) noexcept;

// Text that is not valid UTF-8.  The decoder takes a byte that begins no
// valid character as a character of its own and goes on with the next
// byte, so a step over a byte may finish several characters at once: the
// bytes of a character that turned out invalid, each of its own, and then
// what the new byte begins.  One piece of such a stretch: bytes
// [from, from + len) of it, a valid character or (own) a byte of its own.
struct utf8_piece {
  int from;
  int len;
  bool own;
};

// Splits b[0..nb) into characters as the decoder reads them from b[0]
// (a character boundary).  With open_end the bytes of a character that
// b leaves unfinished stay pending: their first index in *pending (nb when
// none).  Without it a character start or the text's end follows b, so
// those bytes are characters of their own.  Returns the pieces.
int split_utf8(const unsigned char *b, int nb, bool open_end, utf8_piece *out,
               int *pending) noexcept {
  int np = 0, j = 0;
  *pending = nb;
  while (j < nb) {
    unsigned char st = kUtf8Boundary;
    int k = j;
    for (; k < nb; ++k) {
      st = utf8_decode_step(st, b[k]);
      if (st == kUtf8Invalid || st == kUtf8Boundary) break;
    }
    if (k < nb && st == kUtf8Boundary) {
      out[np++] = {j, k - j + 1, false};
      j = k + 1;
    } else if (k == nb && open_end) {
      *pending = j;
      break;
    } else {
      out[np++] = {j, 1, true};
      ++j;
    }
  }
  return np;
}

// A piece as the nodes see it: its first processed byte c, its context,
// and the multi-byte character when it is one (null otherwise: a byte,
// ASCII or of its own).
const scan_char *piece_char(const scan_run *r, const unsigned char *b, const utf8_piece &pc,
                            scan_char *ch, unsigned char *c, unsigned *ctx) noexcept {
  *c = b[pc.from];
  if (pc.own) {
    *ctx = invalid_context(*c);
    return nullptr;
  }
  if (pc.len == 1) {
    *ctx = byte_context(r, *c);
    return nullptr;
  }
  make_char(r, b + pc.from, pc.len, ch);
  *c = ch->bytes[0];
  *ctx = ch->ctx;
  // A character folded to a single byte is that byte to the nodes, as in
  // the input buffer.
  return ch->len == 1 ? nullptr : ch;
}

// Forward: the successor of groups d[0..gn) (of a state with from_flags)
// over the characters of b[0..nb), the stretch since the last character
// boundary, whose last byte the walk reads now and which is not valid
// UTF-8 where it ends (or, without open_end, ends with the text).  Each
// piece is stepped over in turn; a match that ends before a piece is
// dated from the last byte (kMatched with the largest such position), and
// a character b leaves unfinished stays pending (open_end).  Built in
// work; returns the flags.
unsigned forward_over(const scan_run *r, unsigned from_flags, const int *d, int gn,
                      const unsigned char *b, int nb, bool open_end, int *n) noexcept {
  re_scan_cache *sc = r->sc;
  utf8_piece pieces[kUtf8MaxLength];
  int pend;
  const int np = split_utf8(b, nb, open_end, pieces, &pend);
  unsigned flags = from_flags & (kNoSeed | kSeedBits);
  unsigned matched = 0;  // kMatched, kBackMask and kDecided of the pieces
  int wn = gn;
  if (np == 0) memmove(sc->work, d, static_cast<size_t>(gn) * sizeof(int));
  for (int i = 0; i < np; ++i) {
    if (i > 0) {
      memcpy(sc->work2, sc->work, static_cast<size_t>(wn) * sizeof(int));
      d = sc->work2;
    }
    scan_char ch;
    unsigned char c;
    unsigned ctx;
    const scan_char *whole = piece_char(r, b, pieces[i], &ch, &c, &ctx);
    flags = forward_groups(r, flags, d, wn, c, ctx, whole, nb - 1 - pieces[i].from, &wn,
                           pieces[i].own);
    if (flags & kMatched) matched = (flags & (kMatched | kBackMask)) | (matched & kDecided);
    matched |= flags & kDecided;
    if (flags & kDead) {
      *n = 0;
      return (flags & ~(kMatched | kBackMask | kDecided)) | matched;
    }
  }
  if (pend < nb) {
    sc->work[wn++] = kPendingMark;
    for (int t = pend; t < nb; ++t)
      sc->work[wn++] = r->sp->utf8_chars ? b[t] : canonical_byte(b + pend, t - pend + 1);
    *n = wn;
    return (flags & (kNoSeed | kSeedBits)) | kPending | matched;
  }
  *n = wn;
  return (flags & ~(kMatched | kBackMask | kDecided)) | matched;
}

// Reverse: the successor of node set d[0..gn) (of a state with
// from_flags) over the characters of b[0..nb): the byte read now, which
// starts a character, and the continuation bytes after it, up to a
// character boundary; not valid UTF-8 somewhere.  The pieces are stepped
// over from the right.  A start found is dated after its piece: the
// leftmost such, or in the backward walk (kSeedEnds) the rightmost, with
// kStartsBelow when another lies further left.  Built in work; returns
// the flags.
unsigned reverse_over(const scan_run *r, unsigned from_flags, const int *d, int gn,
                      const unsigned char *b, int nb, int *n) noexcept {
  re_scan_cache *sc = r->sc;
  utf8_piece pieces[kUtf8MaxLength];
  int pend;
  const int np = split_utf8(b, nb, false, pieces, &pend);
  const bool seed = (from_flags & kSeedEnds) != 0;
  unsigned starts = 0;  // kStart, kBackMask and kStartsBelow of the pieces
  unsigned flags = kReverse;
  int wn = gn;
  for (int i = np - 1; i >= 0; --i) {
    if (i < np - 1) {
      memcpy(sc->work2, sc->work, static_cast<size_t>(wn) * sizeof(int));
      d = sc->work2;
    }
    scan_char ch;
    unsigned char c;
    unsigned ctx;
    const utf8_piece &pc = pieces[i];
    const scan_char *whole = piece_char(r, b, pc, &ch, &c, &ctx);
    flags = reverse_set(r, d, wn, c, ctx, whole, pc.from + pc.len - 1, &wn, pc.own);
    if (seed) flags = seed_ends(r, flags, ctx, &wn);
    if (flags & kStart) {
      if (!seed || !(starts & kStart))
        starts = flags & (kStart | kBackMask);
      else
        starts |= kStartsBelow;
    }
    flags &= ~(kStart | kBackMask);
    if (flags & kDead) break;
  }
  *n = (flags & kDead) ? 0 : wn;
  return flags | starts | (seed ? kSeedEnds : 0);
}

// Reverse: a sixth continuation byte c in a row.  No character holds
// more than five, so the first one read (the rightmost) is a byte of its
// own: the successor steps over it and keeps the other four and c
// pending.  Built in work; returns the flags.
unsigned reverse_shed(const scan_run *r, const scan_state *s, const int *d, int gn, int npending,
                      unsigned char c, int *n) noexcept {
  re_scan_cache *sc = r->sc;
  const unsigned char own = static_cast<unsigned char>(d[gn + 1]);
  const unsigned ctx = invalid_context(own);
  int wn;
  unsigned flags = reverse_set(r, d, gn, own, ctx, nullptr, npending, &wn, true);
  if (s->flags & kSeedEnds) flags = seed_ends(r, flags, ctx, &wn);
  if (flags & kDead) {
    *n = 0;
    return flags;
  }
  sc->work[wn++] = kPendingMark;
  for (int i = 1; i < npending; ++i)
    sc->work[wn++] = r->sp->utf8_chars ? d[gn + 1 + i] : 0x80;
  sc->work[wn++] = r->sp->utf8_chars ? c : canonical_first_continuation(c);
  *n = wn;
  return flags | kPending;
}

// Under UTF-8, the successor of s on a byte that is not a whole character
// by itself (c >= 0x80, or any byte inside a character): another state
// inside the character, the state after it when c completes it, or when
// the text is not valid UTF-8 there, the state after the bytes that are
// characters of their own (forward_over, reverse_over).  `reverse` reads
// backwards: continuation bytes wait, and the byte that starts the
// character completes it.

unsigned utf8_successor(const scan_run *r, const scan_state *s, unsigned char c, bool reverse,
                        int *n) noexcept {
  re_scan_cache *sc = r->sc;
  const int *d = data_of(s, r->sc->nrow);
  const int gn = groups_len(s, d);
  const int npending = s->n - gn - (s->flags & kPending ? 1 : 0);
  unsigned char b[kUtf8MaxLength];
  int nb = 0;
  if (!reverse) {
    for (int i = 0; i < npending; ++i) b[nb++] = static_cast<unsigned char>(d[gn + 1 + i]);
    b[nb++] = c;
  } else {
    if ((c & 0xc0) == 0x80) {
      // A continuation byte: the character starts further back.
      if (npending + 1 >= kUtf8MaxLength)
        return reverse_shed(r, s, d, gn, npending, c, n) | (s->flags & kSeedEnds);
      memmove(sc->work, d, static_cast<size_t>(s->n) * sizeof(int));
      int wn = s->n;
      if (!(s->flags & kPending)) sc->work[wn++] = kPendingMark;
      if (!r->sp->utf8_chars && npending > 0) sc->work[wn - 1] = 0x80;
      sc->work[wn++] = r->sp->utf8_chars ? c : canonical_first_continuation(c);
      *n = wn;
      return kReverse | kPending | (s->flags & kSeedEnds);
    }
    b[nb++] = c;
    for (int i = npending - 1; i >= 0; --i) b[nb++] = static_cast<unsigned char>(d[gn + 1 + i]);
  }
  unsigned char st = kUtf8Boundary;
  bool valid = true;
  for (int i = 0; i < nb && valid; ++i) {
    st = utf8_decode_step(st, b[i]);
    valid = st != kUtf8Invalid && !(st == kUtf8Boundary && i + 1 < nb);
  }
  // Reverse, a start byte that wants more bytes than follow it before the
  // boundary is a byte of its own too.
  if (!valid || (reverse && st != kUtf8Boundary))
    return reverse ? reverse_over(r, s->flags, d, gn, b, nb, n)
                   : forward_over(r, s->flags, d, gn, b, nb, true, n);
  if (st != kUtf8Boundary) {
    // Forward, inside the character still.
    memmove(sc->work, d, static_cast<size_t>(s->n) * sizeof(int));
    int wn = s->n;
    if (!(s->flags & kPending)) sc->work[wn++] = kPendingMark;
    sc->work[wn++] = r->sp->utf8_chars ? c : canonical_byte(b, nb);
    *n = wn;
    return (s->flags & (kNoSeed | kSeedBits)) | kPending;
  }
  scan_char ch;
  make_char(r, b, nb, &ch);
  // A character folded to a single byte is that byte to the nodes, as in
  // the input buffer.
  const scan_char *whole = ch.len == 1 ? nullptr : &ch;
  if (!reverse) return forward_groups(r, s->flags, d, gn, ch.bytes[0], ch.ctx, whole, nb - 1, n);
  const unsigned flags = reverse_set(r, d, gn, ch.bytes[0], ch.ctx, whole, nb - 1, n);
  return (s->flags & kSeedEnds) ? seed_ends(r, flags, ch.ctx, n) : flags;
}

// The forward successor of s on a byte of class klass, built in work.
// Returns the flags; *n gets the data length.
unsigned forward_successor(const scan_run *r, const scan_state *s, int klass, int *n) noexcept {
  const unsigned char c = r->sp->class_rep[klass];
  if (r->sp->utf8 && (c >= 0x80 || (s->flags & kPending))) return utf8_successor(r, s, c, false, n);
  return forward_groups(r, s->flags, data_of(s, r->sc->nrow), s->n, c, byte_context(r, c),
                        nullptr, 0, n);
}

// Reverse: from node m, the byte nodes whose paths over the bytes of the
// multi-byte character c, read backwards, lead to m; the first ones are
// appended to work (once each).
int reverse_chain(const scan_run *r, int m, const scan_char &c, int wn) noexcept {
  const re_dfa_t *dfa = r->dfa;
  const re_scan_program *sp = r->sp;
  re_scan_cache *sc = r->sc;
  int *cur = sc->chain[0], *nxt = sc->chain[1];
  int ncur = 1;
  cur[0] = m;
  for (int k = c.len - 1; k >= 0 && ncur > 0; --k) {
    int nn = 0;
    next_gen2(sc, dfa->nodes_len);
    for (int i = 0; i < ncur; ++i) {
      const re_node_set *inv = &dfa->inveclosures[cur[i]];
      for (int a = 0; a < inv->nelem; ++a) {
        const int x = inv->elems[a];
        for (int j = sp->pred_index[x]; j < sp->pred_index[x + 1]; ++j) {
          const int p = sp->pred[j];
          if (!is_byte_node(dfa->nodes[p].type)) continue;
          if (k == 0) {
            if (sc->stamp[p] == sc->gen) continue;
            if (!accepts_byte(r, dfa->nodes[p], c.bytes[0], c.ctx)) continue;
            sc->stamp[p] = sc->gen;
            sc->work[wn++] = p;
          } else {
            if (sc->stamp2[p] == sc->gen2) continue;
            sc->stamp2[p] = sc->gen2;
            if (accepts_byte(r, dfa->nodes[p], c.bytes[k], c.ctx)) nxt[nn++] = p;
          }
        }
      }
    }
    std::swap(cur, nxt);
    ncur = nn;
  }
  return wn;
}

// The reverse successor of node set d[0..sn) on one character before the
// current position: a byte c with context ctx when ch is null, else the
// multi-byte character *ch.  The character spans back + 1 bytes of the
// subject (a start found is dated after it).  own_byte as for
// forward_groups.  Built in work; returns the flags.
unsigned reverse_set(const scan_run *r, const int *d, int sn, unsigned char c, unsigned ctx,
                     const scan_char *ch, int back, int *n, bool own_byte) noexcept {
  const re_dfa_t *dfa = r->dfa;
  const re_scan_program *sp = r->sp;
  re_scan_cache *sc = r->sc;
  unsigned flags = kReverse;
  next_gen(sc, dfa->nodes_len);
  int wn = 0;
  for (int i = 0; i < sn; ++i) {
    const int m = d[i];
    if (!prev_ok(dfa->nodes[m], ctx)) continue;
    if (sp->in_init[m]) flags |= kStart | static_cast<unsigned>(back) << kBackShift;
    if (ch != nullptr) wn = reverse_chain(r, m, *ch, wn);
    const re_node_set *inv = &dfa->inveclosures[m];
    for (int k = 0; k < inv->nelem; ++k) {
      const int x = inv->elems[k];
      for (int j = sp->pred_index[x]; j < sp->pred_index[x + 1]; ++j) {
        const int p = sp->pred[j];
        if (ch != nullptr && is_byte_node(dfa->nodes[p].type)) continue;  // reverse_chain's
        if (sc->stamp[p] == sc->gen) continue;
        sc->stamp[p] = sc->gen;
        if (ch == nullptr ? accepts_byte(r, dfa->nodes[p], c, ctx) &&
                                !(own_byte && dfa->nodes[p].type == OP_PERIOD)
                          : accepts_char(dfa->nodes[p], *ch))
          sc->work[wn++] = p;
      }
    }
  }
  std::sort(sc->work, sc->work + wn);
  if (wn == 0) flags |= kDead;
  *n = wn;
  return flags;
}

// The reverse successor of s on a byte of class klass (the byte before
// the current position), built in work.
// A reverse successor (flags, work[0..*n)) of the backward walk: a match
// may also end before the character just read, whose context is ctx (the
// accepting nodes are no consuming ones, so none is in the set yet); their
// conditions on the character before are checked on the next step, as for
// the first seed.
unsigned seed_ends(const scan_run *r, unsigned flags, unsigned ctx, int *n) noexcept {
  if (flags & kGiveUp) return flags;
  re_scan_cache *sc = r->sc;
  int wn = *n;
  for (int i = 0; i < r->sp->nends; ++i)
    if (check_halt_node_context(r->dfa, r->sp->ends[i], ctx)) sc->work[wn++] = r->sp->ends[i];
  std::sort(sc->work, sc->work + wn);
  *n = wn;
  return (flags & ~kDead) | kSeedEnds;
}

unsigned reverse_successor(const scan_run *r, const scan_state *s, int klass, int *n) noexcept {
  const unsigned char c = r->sp->class_rep[klass];
  if (r->sp->utf8 && (c >= 0x80 || (s->flags & kPending))) return utf8_successor(r, s, c, true, n);
  const unsigned ctx = byte_context(r, c);
  const unsigned flags = reverse_set(r, data_of(s, r->sc->nrow), s->n, c, ctx, nullptr, 0, n);
  return (s->flags & kSeedEnds) ? seed_ends(r, flags, ctx, n) : flags;
}

// The state for (flags, work[0..n)): from the table (made there when new),
// or, uncached, in the next scratch state.  Null when memory runs out.
scan_state *materialize(scan_run *r, unsigned flags, int n) noexcept {
  re_scan_cache *sc = r->sc;
  const int nrow = r->sc->nrow;
  if (r->uncached) {
    const int cap = sc->work_cap;
    scan_state *&slot = sc->scratch[r->next_scratch];
    if (slot == nullptr) {
      slot = static_cast<scan_state *>(re_malloc_bytes(state_size(nrow, cap), 1));
      if (slot == nullptr) return nullptr;
    }
    r->next_scratch ^= 1;
    memset(slot, 0, state_size(nrow, 0));
    slot->high = no_row();
    slot->flags = flags;
    slot->n = n;
    memcpy(const_cast<int *>(data_of(slot, nrow)), sc->work, static_cast<size_t>(n) * sizeof(int));
    return slot;
  }
  const unsigned h = dfa_hash(flags, sc->work, n);
  for (dfa_state_link *l = state_table_chain(r->cache->table, h); l != nullptr; l = l->chain) {
    if (l->hash != h || l->kind != STATE_SCAN) continue;
    scan_state *s = reinterpret_cast<scan_state *>(l);
    if (s->flags == flags && s->n == n &&
        memcmp(data_of(s, nrow), sc->work, static_cast<size_t>(n) * sizeof(int)) == 0)
      return s;
  }
  const size_t bytes = state_size(nrow, n);
  scan_state *s = static_cast<scan_state *>(re_malloc_bytes(bytes, 1));
  if (s == nullptr) return nullptr;
  memset(s, 0, state_size(nrow, 0));
  s->high = no_row();
  s->link.hash = h;
  s->link.kind = STATE_SCAN;
  s->flags = flags;
  s->n = n;
  memcpy(const_cast<int *>(data_of(s, nrow)), sc->work, static_cast<size_t>(n) * sizeof(int));
  if (state_table_insert(r->cache, &s->link, bytes) != REG_NOERROR) {
    re_free(s);
    return nullptr;
  }
  return s;
}

// After a state was made: when the pattern's caches are over the budget,
// clears this cache and makes the state (still in work) again; the
// caller holds no other state.  Goes uncached when clears come faster than
// states pay for themselves.
scan_state *settle_budget(scan_run *r, scan_state *s, unsigned flags, int n, long long pos) noexcept {
  if (r->uncached || !r->cache->over_budget) return s;
  const unsigned made = r->cache->table->nstates;
  if (cache_reset(r->cache) != REG_NOERROR) return nullptr;
  ++r->clears;
  r->sc->nrow = r->sp->nrow;  // the cache is empty: compact rows from now on
  // Thrashing: a clear every few bytes per state made.  Under a budget
  // that holds a fair number of states this is a pattern whose live starts
  // rarely line up the same way again (a counted gap such as x.{0,200}y):
  // a new state at nearly every byte, each costing the state's nodes times
  // their closures, so that even the uncached step costs far more than the
  // per-start path pays; the scan gives the search up when the caller said
  // so for this budget (give_up_budget).  Otherwise it goes on uncached,
  // still linear.
  if (r->clears >= kThrashClears && pos - r->last_clear_pos < kThrashBytesPerState * made) {
    if (r->cache->pool != nullptr &&
        __atomic_load_n(&r->cache->pool->budget, __ATOMIC_RELAXED) >= r->req->give_up_budget)
      r->gave_up = scan_give_up::THRASH;
    else
      r->uncached = true;
  }
  r->last_clear_pos = pos;
  return materialize(r, flags, n);
}

// Links t as s's successor on class klass (cached runs only).  A class
// from nrow up goes to s's high row, made now if s has none.  False when
// memory runs out.
bool link_successor(scan_run *r, scan_state *s, int klass, scan_state *t) noexcept {
  if (klass < r->sc->nrow) {
    next_of(s)[klass] = t;
    return true;
  }
  if (s->high == no_row()) {
    const size_t bytes = sizeof(high_row) + static_cast<size_t>(r->sp->nclasses) * sizeof(scan_state *);
    high_row *row = static_cast<high_row *>(re_calloc_bytes(bytes, 1));
    if (row == nullptr) return false;
    row->next = r->sc->rows;
    r->sc->rows = row;
    cache_charge(r->cache, bytes);
    s->high = entries_of(row);
  }
  s->high[klass] = t;
  return true;
}

// The successor of s on class klass, made (and linked from s when
// cached); forwards or backwards by s's kind.
scan_state *step(scan_run *r, scan_state *s, int klass, long long pos) noexcept {
  int n;
  const unsigned flags = (s->flags & kReverse) ? reverse_successor(r, s, klass, &n)
                                               : forward_successor(r, s, klass, &n);
  if (r->sc->out_of_memory) {
    r->sc->out_of_memory = false;
    return nullptr;
  }
  if (flags & kGiveUp) {
    // UTF-8 that is not valid: the pass ends here whenever it comes here.
    if (!r->uncached && !link_successor(r, s, klass, r->sc->give_up)) return nullptr;
    return r->sc->give_up;
  }
  scan_state *t = materialize(r, flags, n);
  if (t == nullptr) return nullptr;
  // A clear frees s: link first, then settle.
  if (!r->uncached && !link_successor(r, s, klass, t)) return nullptr;
  return settle_budget(r, t, flags, n, pos);
}

// The forward state at a start position with context ctx: only the seed.
scan_state *forward_initial(scan_run *r, unsigned ctx, long long pos) noexcept {
  re_scan_cache *sc = r->sc;
  if (!r->uncached && sc->initial[ctx & 15] != nullptr) return sc->initial[ctx & 15];
  const unsigned flags = kInitial | seed_flags(r, ctx);
  scan_state *s = materialize(r, flags, 0);
  if (s == nullptr) return nullptr;
  s = settle_budget(r, s, flags, 0, pos);
  if (s != nullptr && !r->uncached) sc->initial[ctx & 15] = s;
  return s;
}

// The same groups with seeding stopped.
scan_state *forward_noseed(scan_run *r, scan_state *s, long long pos) noexcept {
  re_scan_cache *sc = r->sc;
  int n = s->n;
  memmove(sc->work, data_of(s, sc->nrow), static_cast<size_t>(n) * sizeof(int));
  if (s->flags & kSeeded) {
    // The seed group goes into the data, without the nodes alive before.
    next_gen(sc, r->dfa->nodes_len);
    for (int i = 0; i < n; ++i)
      if (sc->work[i] >= 0) sc->stamp[sc->work[i]] = sc->gen;
    const int before = n;
    const int from = n > 0 ? n + 1 : 0;  // after a separator
    if (n > 0) sc->work[n++] = -1;
    n = add_seed(r, n, seed_ctx_of(s->flags));
    if (n == from) n = before;  // nothing new
  }
  const unsigned flags = (s->flags & ~(kMatched | kDecided | kInitial | kBackMask | kSeedBits)) |
                         kNoSeed | (n == 0 ? kDead : 0);
  scan_state *t = materialize(r, flags, n);
  if (t == nullptr) return nullptr;
  return settle_budget(r, t, flags, n, pos);
}

// Follows made transitions from *s over subject[p, lim) while the states
// reached are not special; returns where it stopped: at lim, before a
// byte without a made transition, or after the byte that led to a special
// state (*s is the state there; *hit set).
inline __attribute__((always_inline)) int run_cached(const unsigned char *subject,
                                                     const unsigned char *cls, int nrow, int p,
                                                     int lim, scan_state **sp, unsigned special,
                                                     bool *hit) noexcept {
  scan_state *s = *sp;
  POSRE_ALIGN_LOOP();
  while (p < lim) {
    scan_state *t = successor(s, cls[subject[p]], nrow);
    if (t == nullptr) break;
    s = t;
    ++p;
    if (t->flags & special) {
      *hit = true;
      break;
    }
  }
  *sp = s;
  return p;
}

// The first candidate start in [from, to], or -1.  The subject's end is a
// candidate when the fastmap admits byte 0 there (a match that is empty
// only under a constraint, such as `$.?`, leaves the fastmap's
// can_be_null unset but starts nowhere else).
int next_candidate(const scan_run *r, int from, int to, prefilter_state *pfs) noexcept {
  const scan_request *req = r->req;
  const int length = req->length;
  const int lim = to < length ? to + 1 : length;
  int cand = -1;
  if (from < lim) {
    if (req->prefilter != nullptr) {
      cand = prefilter_next(req->prefilter, req->fastmap, req->subject, length, from, lim, pfs);
    } else {
      // The fastmap alone.
      const unsigned char *const subject = req->subject;
      const char *const fastmap = req->fastmap;
      int p = from;
      POSRE_ALIGN_LOOP();
      while (p < lim && !fastmap[subject[p]]) ++p;
      ++pfs->candidates;
      pfs->skipped += p - from;
      cand = p < lim ? p : -1;
    }
  }
  // Where the text goes on past `length` (a stop before its end), the
  // byte there is what the per-start path's fastmap looks at.
  if (cand < 0 && to >= length && from <= length && req->fastmap != nullptr &&
      (req->fastmap[0] || (length < req->context_end && req->fastmap[req->subject[length]])))
    cand = length;
  return cand;
}

// The forward walk.  *end: the end of the leftmost-longest match (any
// match end with first_only), or -1.  *low: no match starts before it.
// Jumps to candidates while they pay (pfs), and not at all without use_pf.
// Without jumps *low moves past the search's start only with
// note_initial, which stops the walk wherever only the newest start is
// alive.
reg_errcode_t forward_walk(scan_run *r, bool use_pf, prefilter_state &pfs, int *end, int *low,
                           bool note_initial) noexcept {
  const scan_request *req = r->req;
  const unsigned char *const subject = req->subject;
  const int length = req->length;
  const unsigned char *const cls = r->cls;
  int p = req->start;
  *end = -1;
  *low = p;
  if (use_pf) {
    p = next_candidate(r, p, req->last_start, &pfs);
    if (p < 0) return REG_NOERROR;
    p = char_start_from(r, req->start, p);
    *low = p;
  }
  if (!at_char_start(r, p)) {
    r->gave_up = scan_give_up::NON_UTF8;
    return REG_NOERROR;
  }
  scan_state *s = forward_initial(r, seed_context(r, p), p);
  if (s == nullptr) return REG_ESPACE;
  if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
  int last = -1;
  bool decided = false;  // the walk may stop at `last` (first_only, start_only)
  // Starts are seeded up to last_start; after it the groups run out.
  const int seed_end = req->last_start < length ? req->last_start : length;
  for (int phase = 0; phase < 2; ++phase) {
    const int lim = phase == 0 ? seed_end : length;
    if (phase == 1) {
      if (p >= length) break;
      if (s->flags & kPending) {
        // The last start allowed lies inside a character that may yet
        // turn out invalid, and its bytes starts of their own.
        r->gave_up = scan_give_up::NON_UTF8;
        return REG_NOERROR;
      }
      s = forward_noseed(r, s, p);
      if (s == nullptr) return REG_ESPACE;
      if (s->flags & kDead) break;
      use_pf = false;
    }
    // Without jumps the walk stops where only the newest start is alive
    // only when asked to (note_initial): see forward_pass.
    unsigned special = kMatched | kDead | (use_pf || note_initial ? kInitial : 0);
    while (p < lim) {
      bool hit = false;
      p = run_cached(subject, cls, r->sc->nrow, p, lim, &s, special, &hit);
      if (p == lim && !hit) break;
      scan_state *t;
      int at;
      if (!hit) {
        // A transition not made yet.
        at = p;
        const int k = cls[subject[at]];
        t = step(r, s, k, at);
        if (t == nullptr) return REG_ESPACE;
        if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
        s = t;
        p = at + 1;
        if ((t->flags & special) == 0) continue;
      } else {
        // run_cached stopped on a special state, reached from p - 1.
        t = s;
        at = p - 1;
      }
      if (t->flags & kMatched) {
        last = at - back_of(t->flags);
        if (req->first_only || (req->start_only && (t->flags & kDecided))) {
          decided = true;
          break;
        }
      }
      if (t->flags & kDead) {
        if (t->flags & kGiveUp) r->gave_up = scan_give_up::NON_UTF8;
        break;
      }
      if (!use_pf && (t->flags & kInitial)) {
        *low = p;
        continue;
      }
      if (use_pf && (t->flags & kInitial)) {
        // Only the seed of p is alive: jump to the next candidate start.
        if (!pfs.worth_it()) {
          use_pf = false;
          special = kMatched | kDead | (note_initial ? kInitial : 0);
          *low = p;
          continue;
        }
        int q = next_candidate(r, p, req->last_start, &pfs);
        if (q < 0) return REG_NOERROR;  // nothing alive, no start left
        q = char_start_from(r, p, q);
        if (q != p) {
          p = q;
          if (!at_char_start(r, p)) {
            r->gave_up = scan_give_up::NON_UTF8;
            return REG_NOERROR;
          }
          s = forward_initial(r, seed_context(r, p), p);
          if (s == nullptr) return REG_ESPACE;
          if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
        }
        *low = p;
      }
    }
    if (s->flags & kDead || decided) {
      *end = last;
      return REG_NOERROR;
    }
  }
  // At the subject's end: a group that can accept there.  Inside a
  // character the text ends on a cut-off one, whose bytes are characters
  // of their own (unless the text goes on past a stop).
  const int *d = data_of(s, r->sc->nrow);
  int dn = s->n;
  bool dead = (s->flags & kDead) != 0;
  unsigned at_end = s->flags;
  if (s->flags & kPending) {
    if (length < req->context_end) {
      r->gave_up = scan_give_up::NON_UTF8;
      return REG_NOERROR;
    }
    const int gn = groups_len(s, d);
    unsigned char b[kUtf8MaxLength];
    int nb = 0;
    for (int i = gn + 1; i < s->n; ++i) b[nb++] = static_cast<unsigned char>(d[i]);
    const unsigned f = forward_over(r, s->flags, d, gn, b, nb, false, &dn);
    if (r->sc->out_of_memory) {
      r->sc->out_of_memory = false;
      return REG_ESPACE;
    }
    if (f & kMatched) last = length - 1 - back_of(f);
    d = r->sc->work;
    dead = (f & kDead) != 0;
    at_end = f;
  }
  if (!dead) {
    const unsigned ctx = end_context(r, length);
    bool accepts = false;
    for (int i = 0; i < dn && !accepts; ++i) {
      const int x = d[i];
      accepts = x >= 0 && r->dfa->nodes[x].type == END_OF_RE && check_halt_node_context(r->dfa, x, ctx);
    }
    if (!accepts && (at_end & kSeeded)) accepts = seed_accepts(r, seed_ctx_of(at_end), ctx);
    if (accepts) last = length;
  }
  *end = last;
  return REG_NOERROR;
}

// The forward pass: the walk, with candidate jumps while they pay across
// the cache's searches.
reg_errcode_t forward_pass(scan_run *r, int *end, int *low) noexcept {
  re_scan_cache *sc = r->sc;
  prefilter_state pfs = {sc->jump_candidates, sc->jump_skipped};
  bool use_pf = r->req->fastmap != nullptr || r->req->prefilter != nullptr;
  if (use_pf && !pfs.worth_it()) {
    if (++sc->searches_without_jumps < kSearchesBeforeJumpRetry) {
      use_pf = false;
    } else {
      pfs = {0, 0};
      sc->searches_without_jumps = 0;
    }
  }
  reg_errcode_t err = forward_walk(r, use_pf, pfs, end, low, false);
  if (err == REG_NOERROR && r->gave_up == scan_give_up::NON_UTF8) {
    // The characters of the text depend on bytes the walk did not read
    // (a start on a continuation byte, or after a byte that begins no
    // valid character): the search goes on per-start from the last
    // position where only the newest start was alive.  The walk does not
    // note those on the way (stopping there costs on every search); a
    // second walk without jumps, over transitions the first one made,
    // finds it.  Where the first walk gave up at a jump's target, the
    // second may run on without giving up; its bound holds all the same.
    const int first_low = *low;
    prefilter_state none = {0, 0};
    r->gave_up = scan_give_up::NONE;
    err = forward_walk(r, false, none, end, low, true);
    if (r->gave_up == scan_give_up::NONE) r->gave_up = scan_give_up::NON_UTF8;
    if (*low < first_low) *low = first_low;
  }
  if (pfs.candidates > kJumpHistory) {
    pfs.candidates /= 2;
    pfs.skipped /= 2;
  }
  sc->jump_candidates = pfs.candidates;
  sc->jump_skipped = pfs.skipped;
  return err;
}

// The reverse pass from a match end e down to low: the smallest start of
// a match ending at e, or -1.
reg_errcode_t reverse_pass(scan_run *r, int e, int low, int *start) noexcept {
  const scan_request *req = r->req;
  const re_dfa_t *dfa = r->dfa;
  const re_scan_program *sp = r->sp;
  *start = -1;
  // The accepting nodes that accept before position e.
  const unsigned ectx = end_context(r, e);
  if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
  int n = 0;
  for (int i = 0; i < sp->nends; ++i)
    if (check_halt_node_context(dfa, sp->ends[i], ectx)) r->sc->work[n++] = sp->ends[i];
  scan_state *s = materialize(r, kReverse | (n == 0 ? kDead : 0), n);
  if (s == nullptr) return REG_ESPACE;
  s = settle_budget(r, s, s->flags, n, req->length);
  if (s == nullptr) return REG_ESPACE;
  int q = e;
  while (q > low && !(s->flags & kDead)) {
    const int at = q;
    const int k = r->cls[req->subject[at - 1]];
    scan_state *t = successor(s, k, r->sc->nrow);
    if (t == nullptr) {
      t = step(r, s, k, static_cast<long long>(req->length) + (e - at));
      if (t == nullptr) return REG_ESPACE;
      if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
    }
    if (t->flags & kGiveUp) {
      r->gave_up = scan_give_up::NON_UTF8;
      return REG_NOERROR;
    }
    if (t->flags & kStart) *start = at + back_of(t->flags);
    s = t;
    q = at - 1;
  }
  if (q == low && (s->flags & kPending)) {
    // low starts no character: not what the forward pass saw.
    r->gave_up = scan_give_up::NON_UTF8;
    return REG_NOERROR;
  }
  if (q == low && !(s->flags & kDead)) {
    // The context before low is what a search started there sees.
    const unsigned ctx = seed_context(r, low);
    if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
    const int *d = data_of(s, r->sc->nrow);
    for (int i = 0; i < s->n; ++i)
      if (sp->in_init[d[i]] && prev_ok(dfa->nodes[d[i]], ctx)) {
        *start = low;
        break;
      }
  }
  return REG_NOERROR;
}

// The scan hands the search over: no match starts before low.
reg_errcode_t give_up(const scan_run *r, int low, scan_give_up reason,
                      scan_outcome *out) noexcept {
  out->result = scan_outcome::GAVE_UP;
  out->low = low;
  out->reason = reason;
  out->clears = r->clears;
  return REG_NOERROR;
}

// The state of the backward walk at position q before anything is read:
// the accepting nodes that accept there.
scan_state *backward_initial(scan_run *r, int q, long long pos) noexcept {
  const unsigned ectx = end_context(r, q);
  int n = 0;
  for (int i = 0; i < r->sp->nends; ++i)
    if (check_halt_node_context(r->dfa, r->sp->ends[i], ectx)) r->sc->work[n++] = r->sp->ends[i];
  scan_state *s = materialize(r, kReverse | kSeedEnds, n);
  if (s == nullptr) return nullptr;
  return settle_budget(r, s, s->flags, n, pos);
}

// Whether a match starts at c: the forward walk from c alone, stopped at
// its first acceptance.
reg_errcode_t match_starts_at(scan_run *r, int c, bool *matched) noexcept {
  scan_request one = *r->req;
  one.start = one.last_start = c;
  one.first_only = true;
  one.start_only = false;
  one.prefilter = nullptr;
  one.fastmap = nullptr;
  const scan_request *const saved = r->req;
  r->req = &one;
  prefilter_state none = {0, 0};
  int end, low;
  const reg_errcode_t err = forward_walk(r, false, none, &end, &low, false);
  r->req = saved;
  *matched = end >= 0;
  return err;
}

// The backward search: the rightmost start in [low, high] of a match that
// ends at or before `end`.
//   Candidates first: while the prefilter (if any) pays, its candidates
//   from the right, each checked by a forward walk from it alone.
//   Then one walk from the end down to low over the reversed NFA, seeding
//   the accepting nodes again at every position (a match may end
//   anywhere); the first position where a match starts, on the way down,
//   is the answer.  A match that starts at or before the last candidate
//   ruled out ends at or before `end`, and before the first newline after
//   it when none spans one: the walk begins there.
// *start is -1 when there is none.
reg_errcode_t backward_walk(scan_run *r, int end, int low, int high, int *start) noexcept {
  const scan_request *req = r->req;
  const re_dfa_t *dfa = r->dfa;
  const re_scan_program *sp = r->sp;
  const unsigned char *const subject = req->subject;
  *start = -1;
  int q = end;
  if (req->prefilter != nullptr) {
    prefilter_state pfs = {0, 0};
    while (pfs.worth_it()) {
      int from = q < high ? q : high;
      if (from >= req->length) from = req->length - 1;
      const int c = from >= low ? prefilter_prev(req->prefilter, req->fastmap, subject, req->length,
                                                 from, low, &pfs)
                                : -1;
      if (c < 0) return REG_NOERROR;
      bool matched;
      const reg_errcode_t err = match_starts_at(r, c, &matched);
      if (err != REG_NOERROR || r->gave_up != scan_give_up::NONE) return err;
      if (matched) {
        *start = c;
        return REG_NOERROR;
      }
      high = c - 1;
      if (high < low) return REG_NOERROR;
    }
    if (sp->no_newline && high < q) {
      const void *nl = memchr(subject + high, '\n', static_cast<size_t>(q - high));
      if (nl != nullptr) q = static_cast<int>(static_cast<const unsigned char *>(nl) - subject);
    }
  }
  long long walked = 0;
  scan_state *s = backward_initial(r, q, walked);
  if (s == nullptr) return REG_ESPACE;
  while (q > low) {
    const int k = r->cls[subject[q - 1]];
    scan_state *t = successor(s, k, r->sc->nrow);
    if (t == nullptr) {
      t = step(r, s, k, walked);
      if (t == nullptr) return REG_ESPACE;
      if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
    }
    if (t->flags & kGiveUp) {
      r->gave_up = scan_give_up::NON_UTF8;
      return REG_NOERROR;
    }
    // (A start found on a multi-byte character lies after it.)
    if ((t->flags & kStart) && q + back_of(t->flags) <= high) {
      *start = q + back_of(t->flags);
      return REG_NOERROR;
    }
    if (t->flags & kStartsBelow) {
      // Bytes of their own held starts on both sides of `high`; the
      // state keeps only the rightmost.
      r->gave_up = scan_give_up::NON_UTF8;
      return REG_NOERROR;
    }
    s = t;
    --q;
    ++walked;
  }
  if (s->flags & kPending) {
    // low starts no character.
    r->gave_up = scan_give_up::NON_UTF8;
    return REG_NOERROR;
  }
  // A match that starts at low itself: the context before low is what a
  // search started there sees.
  if (low > high) return REG_NOERROR;
  const unsigned ctx = seed_context(r, low);
  if (r->gave_up != scan_give_up::NONE) return REG_NOERROR;
  const int *d = data_of(s, r->sc->nrow);
  for (int i = 0; i < s->n; ++i)
    if (sp->in_init[d[i]] && prev_ok(dfa->nodes[d[i]], ctx)) {
      *start = low;
      break;
    }
  return REG_NOERROR;
}

}  // namespace
}  // namespace scan_detail

reg_errcode_t scan_search(const regex_t *preg, re_dfa_cache_t *cache, const scan_request *req,
                          scan_outcome *out) noexcept {
  *out = scan_outcome{scan_outcome::NO_MATCH, -1, -1, req->start, scan_give_up::NONE, false, 0};
  const re_dfa_t *dfa = dfa_of(preg);
  scan_detail::scan_run r;
  r.preg = preg;
  r.dfa = dfa;
  r.sp = &dfa->scan;
  r.cache = cache;
  r.sc = scan_detail::scan_cache_get(cache);
  if (r.sc == nullptr) return REG_ESPACE;
  r.req = req;
  r.uncached = false;
  r.next_scratch = 0;
  r.clears = 0;
  r.last_clear_pos = 0;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(preg->translate);
  if (t == nullptr) {
    r.cls = r.sp->fold_class;
    r.proc = dfa->bytes.fold;
  } else {
    // The caller's table may change between searches: mapped afresh.
    for (int b = 0; b < 256; ++b) {
      const int ch = dfa->bytes.fold[t[b]];
      r.own_proc[b] = static_cast<unsigned char>(ch);
      r.own_cls[b] = r.sp->byte_class[ch];
    }
    r.cls = r.own_cls;
    r.proc = r.own_proc;
  }
  r.gave_up = scan_give_up::NONE;
  int end = -1, low = req->start;
  reg_errcode_t err = scan_detail::forward_pass(&r, &end, &low);
  if (err != REG_NOERROR) return err;
  if (r.gave_up != scan_give_up::NONE) return scan_detail::give_up(&r, low, r.gave_up, out);
  out->forward_complete = true;
  out->clears = r.clears;
  if (end < 0) return REG_NOERROR;
  out->result = scan_outcome::MATCH;
  out->match_end = end;
  if (req->first_only) return REG_NOERROR;
  if (req->last_start == req->start) {
    out->match_start = req->start;
    return REG_NOERROR;
  }
  // A match that begins at a line's start and spans no newline begins
  // after the last newline before its end, or at low (the start is at
  // least low, and the context before it is the beginning or a newline).
  int line_start = -1;
  if (r.sp->line_starts && r.sp->no_newline && t == nullptr) {
    const void *nl = memrchr(req->subject + low, '\n', static_cast<size_t>(end - low));
    line_start =
        nl != nullptr
            ? static_cast<int>(static_cast<const unsigned char *>(nl) - req->subject) + 1
            : low;
#ifndef POSRE_TESTING
    out->match_start = line_start;
    return REG_NOERROR;
#endif
  }
  int start = -1;
  err = scan_detail::reverse_pass(&r, end, low, &start);
  if (err != REG_NOERROR) return err;
#ifdef POSRE_TESTING
  // Test builds run the reverse pass too, and the two must agree.
  assert((line_start < 0 || r.gave_up != scan_give_up::NONE || start == line_start) &&
         "a line's match starts elsewhere than after the last newline");
#endif
  // The forward pass saw a match ending here, so the reverse pass finds
  // its start: the two passes disagreeing is a fault in test builds, and
  // otherwise the caller searches another way.
#ifdef POSRE_TESTING
  assert((r.gave_up != scan_give_up::NONE || start >= 0) &&
         "the reverse pass found no start for the forward pass's match");
#endif
  if (r.gave_up != scan_give_up::NONE || start < 0)
    return scan_detail::give_up(
        &r, low, r.gave_up != scan_give_up::NONE ? r.gave_up : scan_give_up::OTHER, out);
  out->match_start = start;
  out->clears = r.clears;
  return REG_NOERROR;
}

reg_errcode_t scan_search_backward(const regex_t *preg, re_dfa_cache_t *cache,
                                   const scan_request *req, int end, int *start) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  scan_detail::scan_run r;
  r.preg = preg;
  r.dfa = dfa;
  r.sp = &dfa->scan;
  r.cache = cache;
  r.sc = scan_detail::scan_cache_get(cache);
  if (r.sc == nullptr) return REG_ESPACE;
  r.req = req;
  r.uncached = false;
  r.next_scratch = 0;
  r.clears = 0;
  r.last_clear_pos = 0;
  r.cls = r.sp->fold_class;
  r.proc = dfa->bytes.fold;
  r.gave_up = scan_give_up::NONE;
  const reg_errcode_t err = scan_detail::backward_walk(&r, end, req->start, req->last_start, start);
  if (err == REG_NOERROR && r.gave_up != scan_give_up::NONE) *start = -2;
  return err;
}

}  // namespace posre
