// Internal types of the posre engine: node sets, tokens and NFA nodes,
// constraints and contexts, the compiled pattern (re_dfa_t), DFA states and
// their hash table, the input string buffer, the compiler's syntax tree and
// bracket sets, and the match context with its back-reference, pruning and
// register records.  Also the allocation family every part of the engine
// uses (overflow-checked, with a fail-the-k-th hook for tests).
//
// Everything here lives in namespace posre and has external linkage so that
// white-box tests can reach it; only the entry points of regex.h are extern
// "C".  The engine is compiled as one unit (lib/regex.cpp) from one file
// per pipeline stage, so a function defined in an earlier stage may be used
// by a later one; declarations of functions that cross stages are
// collected at the end of this header, grouped by the stage that defines
// them.
//
// Tested by tests/node_set_test.cpp, tests/state_test.cpp,
// tests/string_test.cpp and, indirectly, by every other test.

#ifndef POSRE_REGEX_INTERNAL_H
#define POSRE_REGEX_INTERNAL_H 1

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <new>
#include <type_traits>
#include <utility>

#include "posre.h"
#include "regex.h"

namespace posre {

// ---------------------------------------------------------------------------
// Allocation.  Every byte the engine obtains comes through these functions.
// Counts are element counts; a count whose byte size overflows size_t, or
// that is negative when given as a signed value, fails like an exhausted
// allocator (null result).  The test hook (regex_testing.h) can make the
// k-th call fail.
// ---------------------------------------------------------------------------

// True when the next allocation must fail.  Only test builds (POSRE_TESTING)
// have the hook behind it (regex_testing.h); elsewhere no allocation is
// ever failed on purpose and nothing is counted.
#ifdef POSRE_TESTING
bool alloc_should_fail() noexcept;
#else
inline bool alloc_should_fail() noexcept { return false; }
#endif

void *re_malloc_bytes(size_t nmemb, size_t size) noexcept;
void *re_calloc_bytes(size_t nmemb, size_t size) noexcept;
void *re_realloc_bytes(void *ptr, size_t nmemb, size_t size) noexcept;

template <class T, class N>
inline size_t re_count(N n) noexcept {
  if constexpr (std::is_signed_v<N>) {
    if (n < 0) return SIZE_MAX;
  }
  return static_cast<size_t>(n);
}

template <class T, class N>
inline T *re_malloc(N n) noexcept {
  return static_cast<T *>(re_malloc_bytes(re_count<T>(n), sizeof(T)));
}
template <class T, class N>
inline T *re_calloc(N n) noexcept {
  return static_cast<T *>(re_calloc_bytes(re_count<T>(n), sizeof(T)));
}
// On failure the old block is untouched and still owned by the caller.
template <class T, class N>
inline T *re_realloc(T *p, N n) noexcept {
  return static_cast<T *>(re_realloc_bytes(p, re_count<T>(n), sizeof(T)));
}
inline void re_free(const void *p) noexcept { free(const_cast<void *>(p)); }

// Move-only owner of a malloc'ed array; frees with free().  For temporaries
// of one function, so that every return path releases them.
template <class T>
class re_array {
 public:
  re_array() noexcept = default;
  explicit re_array(T *p) noexcept : p_(p) {}
  re_array(const re_array &) = delete;
  re_array &operator=(const re_array &) = delete;
  re_array(re_array &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  re_array &operator=(re_array &&o) noexcept {
    if (this != &o) {
      re_free(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~re_array() { re_free(p_); }
  T *get() const noexcept { return p_; }
  T &operator[](size_t i) const noexcept { return p_[i]; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership.
  T *release() noexcept {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  // Replaces the owned block (after a successful re_realloc, say).
  void reset(T *p = nullptr) noexcept {
    if (p != p_) re_free(p_);
    p_ = p;
  }
  // Grows or shrinks to n elements; on failure the old block stays owned and
  // false is returned.
  template <class N>
  bool resize(N n) noexcept {
    T *q = re_realloc<T>(p_, n);
    if (q == nullptr) return false;
    p_ = q;
    return true;
  }

 private:
  T *p_ = nullptr;
};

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

// ---------------------------------------------------------------------------
// Node sets: sorted, duplicate-free arrays of node indices.
// Invariant: 0 <= nelem <= alloc; elems[0..nelem) strictly ascending; a set
// with alloc 0 has elems null.  The owner frees elems; a by-value copy of the
// record is a read-only view and is never freed.
// ---------------------------------------------------------------------------

struct re_node_set {
  int alloc;   // slots owned by elems
  int nelem;   // slots in use
  int *elems;  // ascending node indices
};

reg_errcode_t re_node_set_alloc(re_node_set *set, int size) noexcept;
reg_errcode_t re_node_set_init_1(re_node_set *set, int elem) noexcept;
reg_errcode_t re_node_set_init_2(re_node_set *set, int elem1, int elem2) noexcept;
reg_errcode_t re_node_set_init_copy(re_node_set *dest, const re_node_set *src) noexcept;
reg_errcode_t re_node_set_add_intersect(re_node_set *dest, const re_node_set *src1,
                                        const re_node_set *src2) noexcept;
reg_errcode_t re_node_set_init_union(re_node_set *dest, const re_node_set *src1,
                                     const re_node_set *src2) noexcept;
reg_errcode_t re_node_set_merge(re_node_set *dest, const re_node_set *src) noexcept;
int re_node_set_insert(re_node_set *set, int elem) noexcept;
int re_node_set_compare(const re_node_set *set1, const re_node_set *set2) noexcept;
int re_node_set_contains(const re_node_set *set, int elem) noexcept;
void re_node_set_remove_at(re_node_set *set, int idx) noexcept;

inline void re_node_set_init_empty(re_node_set *set) noexcept { memset(set, 0, sizeof(*set)); }
inline void re_node_set_free(re_node_set *set) noexcept { re_free(set->elems); }
inline void re_node_set_empty(re_node_set *set) noexcept { set->nelem = 0; }

// ---------------------------------------------------------------------------
// Tokens and NFA nodes.
// ---------------------------------------------------------------------------

// A type whose value has bit 8 set is an epsilon type (among node types, 8..14).
constexpr int EPSILON_BIT = 8;

enum re_token_type_t {
  NON_TYPE = 0,
  CHARACTER = 1,
  END_OF_RE = 2,
  SIMPLE_BRACKET = 3,
  OP_BACK_REF = 4,
  OP_PERIOD = 5,
  COMPLEX_BRACKET = 6,
  OP_UTF8_PERIOD = 7,
  OP_OPEN_SUBEXP = EPSILON_BIT | 0,
  OP_CLOSE_SUBEXP = EPSILON_BIT | 1,
  OP_ALT = EPSILON_BIT | 2,
  OP_DUP_ASTERISK = EPSILON_BIT | 3,
  OP_DUP_PLUS = EPSILON_BIT | 4,
  OP_DUP_QUESTION = EPSILON_BIT | 5,
  ANCHOR = EPSILON_BIT | 6,
  CONCAT = 16,
  OP_OPEN_BRACKET = 17,
  OP_CLOSE_BRACKET = 18,
  OP_CHARSET_RANGE = 19,
  OP_OPEN_DUP_NUM = 20,
  OP_CLOSE_DUP_NUM = 21,
  OP_NON_MATCH_LIST = 22,
  OP_OPEN_COLL_ELEM = 23,
  OP_CLOSE_COLL_ELEM = 24,
  OP_OPEN_EQUIV_CLASS = 25,
  OP_CLOSE_EQUIV_CLASS = 26,
  OP_OPEN_CHAR_CLASS = 27,
  OP_CLOSE_CHAR_CLASS = 28,
  OP_WORD = 29,
  OP_NOTWORD = 30,
  OP_SPACE = 31,
  OP_NOTSPACE = 32,
  BACK_SLASH = 33
};

inline bool IS_EPSILON_NODE(int type) noexcept { return (type & EPSILON_BIT) != 0; }

// Constraint bits: what the positions around a node must look like.
constexpr unsigned CONSTRAINT_PREV_WORD = 0x1;
constexpr unsigned CONSTRAINT_PREV_NOTWORD = 0x2;
constexpr unsigned CONSTRAINT_NEXT_WORD = 0x4;
constexpr unsigned CONSTRAINT_NEXT_NOTWORD = 0x8;
constexpr unsigned CONSTRAINT_PREV_NEWLINE = 0x10;
constexpr unsigned CONSTRAINT_NEXT_NEWLINE = 0x20;
constexpr unsigned CONSTRAINT_PREV_BEGBUF = 0x40;
constexpr unsigned CONSTRAINT_NEXT_ENDBUF = 0x80;
constexpr unsigned CONSTRAINT_WORD_DELIM = 0x100;

// Anchor kinds: the opr.ctx_type of an ANCHOR node.
enum re_context_type {
  INSIDE_WORD = CONSTRAINT_PREV_WORD | CONSTRAINT_NEXT_WORD,
  WORD_FIRST = CONSTRAINT_PREV_NOTWORD | CONSTRAINT_NEXT_WORD,
  WORD_LAST = CONSTRAINT_PREV_WORD | CONSTRAINT_NEXT_NOTWORD,
  LINE_FIRST = CONSTRAINT_PREV_NEWLINE,
  LINE_LAST = CONSTRAINT_NEXT_NEWLINE,
  BUF_FIRST = CONSTRAINT_PREV_BEGBUF,
  BUF_LAST = CONSTRAINT_NEXT_ENDBUF,
  WORD_DELIM = CONSTRAINT_WORD_DELIM
};

// Contexts of a subject position.
constexpr unsigned CTX_WORD = 1;
constexpr unsigned CTX_NEWLINE = 2;
constexpr unsigned CTX_BEGBUF = 4;
constexpr unsigned CTX_ENDBUF = 8;

// True when the constraint is NOT satisfied by the context of the previous
// (resp. next) position.
inline bool prev_constraint_unmet(unsigned constraint, unsigned context) noexcept {
  return ((constraint & CONSTRAINT_PREV_WORD) && !(context & CTX_WORD)) ||
         ((constraint & CONSTRAINT_PREV_NOTWORD) && (context & CTX_WORD)) ||
         ((constraint & CONSTRAINT_PREV_NEWLINE) && !(context & CTX_NEWLINE)) ||
         ((constraint & CONSTRAINT_PREV_BEGBUF) && !(context & CTX_BEGBUF));
}
inline bool next_constraint_unmet(unsigned constraint, unsigned context) noexcept {
  return ((constraint & CONSTRAINT_NEXT_WORD) && !(context & CTX_WORD)) ||
         ((constraint & CONSTRAINT_NEXT_NOTWORD) && (context & CTX_WORD)) ||
         ((constraint & CONSTRAINT_NEXT_NEWLINE) && !(context & CTX_NEWLINE)) ||
         ((constraint & CONSTRAINT_NEXT_ENDBUF) && !(context & CTX_ENDBUF));
}

struct re_charset_t;

// The lexer's token and the NFA node stored in the pattern.
struct re_token_t {
  union {
    unsigned char c;               // CHARACTER: the byte
    re_bitset_ptr_t sbcset;        // SIMPLE_BRACKET: accepted bytes
    re_charset_t *mbcset;          // COMPLEX_BRACKET
    int idx;                       // OP_BACK_REF: 1..9; OPEN/CLOSE_SUBEXP: 0-based group
    re_context_type ctx_type;      // ANCHOR
  } opr;
  unsigned int type : 8;           // re_token_type_t
  unsigned int constraint : 10;    // CONSTRAINT_* bits; 0 for none
  unsigned int duplicated : 1;     // a copy: shares sbcset/mbcset with its original
  unsigned int opt_subexp : 1;     // group of an optional repetition
  unsigned int mb_partial : 1;     // byte continuing a multi-byte character
  unsigned int word_char : 1;      // the character is a word character
};

// Character set of a COMPLEX_BRACKET node (owned by the node that is not a
// copy; freed by free_charset).
struct re_charset_t {
  wchar_t *mbchars;        // characters listed one by one
  wchar_t *range_starts;   // first character of each range
  wchar_t *range_ends;     // last character of each range
  wctype_t *char_classes;  // classes as wctype() returns them
  unsigned int non_match : 1;
  int nmbchars;
  int nranges;
  int nchar_classes;
};

// One parsed bracket element.
enum bracket_elem_type { SB_CHAR = 0, MB_CHAR = 1, EQUIV_CLASS = 2, COLL_SYM = 3, CHAR_CLASS = 4 };
struct bracket_elem_t {
  bracket_elem_type type;
  union {
    unsigned char ch;
    wchar_t wch;
    const unsigned char *name;
  } opr;
};

// Syntax tree of one compile run.
struct bin_tree_t {
  bin_tree_t *parent;
  bin_tree_t *left;
  bin_tree_t *right;
  re_token_type_t type;  // NON_TYPE (stands for node_idx) or CONCAT
  int node_idx;
  int first;  // filled by the analysis; -1 until then
  int next;   // filled by the analysis; -1 until then
};

constexpr int BIN_TREE_STORAGE_SIZE = 25;
struct bin_tree_storage_t {
  bin_tree_storage_t *next;  // the block allocated before this one
  bin_tree_t data[BIN_TREE_STORAGE_SIZE];
};

// Node range of one subexpression during parsing.
struct re_subexp_t {
  int start;  // index of its OP_OPEN_SUBEXP node
  int end;    // -1 while open; afterwards closing node index + 1
};

// ---------------------------------------------------------------------------
// DFA states and the state hash table.
// ---------------------------------------------------------------------------

// A DFA state: a set of NFA nodes, made for one context.  States are
// hash-consed in the compiled pattern's state table: for a given
// (entrance_nodes, context) there is at most one state.  Everything but
// trtable and word_trtable is fixed when the state is registered.
struct re_dfastate_t {
  unsigned int hash;            // calc_state_hash(entrance_nodes, context)
  // The active NFA nodes: entrance_nodes less the nodes whose constraint
  // on the previous position the context fails.  Owned, exact size.
  re_node_set nodes;
  // The set the state was asked for, which lookups compare with: &nodes
  // when no node carries a constraint, else an owned copy.
  re_node_set *entrance_nodes;
  // Null until first built.  256 entries indexed by byte, or 512 when
  // word_trtable (entries 256..511 after a word character).  An entry is
  // the state reached on that byte, or null for no state.  Owned.
  re_dfastate_t **trtable;
  // Context bits (CTX_*) of the position before the state; 0 for a state
  // made without context (re_acquire_state).
  unsigned int context : 10;
  // Flags derived from the nodes when the state is made:
  unsigned int halt : 1;            // some node is END_OF_RE: may accept
  unsigned int accept_mb : 1;       // some node consumes multi-byte characters
  unsigned int has_backref : 1;     // some node is OP_BACK_REF
  // Some node carries a constraint: the successor depends on context, so
  // the search takes the context-dependent path for this state.
  unsigned int has_constraint : 1;
  // trtable has 512 entries: a transition depends on whether the byte is a
  // word character.  Set together with trtable.
  unsigned int word_trtable : 1;
  // Made without context (re_acquire_state: the pruning's and arrival
  // walks' node sets), so no node was filtered: lookups in a context never
  // return it, not even in context 0, where a context state drops the
  // nodes that need a word, a newline or the buffer's start before them.
  unsigned int context_free : 1;
};

// One bucket of the state hash table: states in order of registration.
struct re_state_table_entry {
  int num;
  int alloc;
  re_dfastate_t **array;
};

struct re_dfa_cache_t;
struct re_scan_cache;

// The program of the scan passes (46_scan.cpp): what the forward and
// reverse passes need beyond the NFA itself.  Built by the compiler when
// the pattern qualifies (usable), read-only after.
struct re_scan_program {
  bool usable;          // the scan passes may search this pattern
  int nclasses;         // byte classes, 1..256
  // Processed byte -> class: bytes of one class are accepted by the same
  // nodes and give the same context, so transitions are per class.
  unsigned char byte_class[256];
  unsigned char class_rep[256];  // one processed byte of each class
  // Under REG_ICASE: subject byte -> processed byte (folded as the
  // compile's locale folds) and -> class.  Identity maps otherwise.
  unsigned char fold[256];
  unsigned char fold_class[256];
  // A UTF-8 locale: the passes read ASCII only; every byte above 0x7f is
  // class give_up_class (the last), whose transition ends the scan.
  bool utf8;
  int give_up_class;
  // The fastmap re_compile_fastmap makes for this pattern.  A search whose
  // fastmap differs (a caller may edit it, and the per-start search then
  // starts only where the edited map admits) takes the per-start path.
  char fastmap[256];
  // Reverse edges: the consuming nodes n with nexts[n] == x are
  // pred[pred_index[x] .. pred_index[x + 1]).  nodes_len + 1 offsets.
  int *pred_index;
  int *pred;
  int *ends;            // the END_OF_RE nodes
  int nends;
  unsigned char *in_init;  // per node: 1 when in the initial closure
};

// How many caches a compiled pattern keeps between searches (one per
// thread that searches it at a time, up to this many; more are made and
// freed per search).
constexpr int kCacheSlots = 16;

// The search-time caches of one compiled pattern: a small pool from which
// each search takes a cache of its own, and the accounts of the memory they
// hold.  Every field is read and written only through atomic operations
// (__atomic builtins), by any thread; nothing here needs a lock.
struct re_cache_pool {
  // The pool sits inside the malloc'ed compiled pattern, whose alignment
  // is below a cache line: padding keeps every word that threads write at
  // least a cache line away from every other such word and from the
  // pattern's read-only fields.
  char pad_before[64];
  size_t budget;          // bytes all caches of the pattern may hold together
  size_t bytes;           // bytes they hold now that a clear can free
  unsigned long resets;   // caches cleared because the budget was exceeded
  char pad_counters[64];
  // Idle caches.  A search exchanges a slot with null to own its cache and
  // puts it back when done; a cache in a slot belongs to no search.
  struct slot {
    re_dfa_cache_t *cache;
    char pad[64 - sizeof(re_dfa_cache_t *)];
  } slots[kCacheSlots];
  char pad_after[64];
};

// Buckets of a search-time cache: the compiled pattern's count, but no
// more than this (the budget bounds the states a cache holds, so chains
// stay short, and a clear walks every bucket).
constexpr unsigned int kCacheMaxBuckets = 4096;

// The prefilter of a compiled pattern (45_prefilter.cpp): which scan
// proposes candidate starts.  Chosen by the compiler, read-only after.
struct re_prefilter {
  static constexpr int kMaxLiteral = 32;
  enum kind_t : unsigned char { NONE = 0, FIRST_BYTES, LITERAL, BYTE_RANGE } kind;
  enum scanner_t : unsigned char { SCAN_PORTABLE = 0, SCAN_SSE2, SCAN_AVX2 } scanner;
  bool icase;           // literal bytes compare after toupper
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
  // Subject byte -> the byte the matcher compares (folded under
  // single-byte REG_ICASE, as the compile's locale folds).
  unsigned char fold[256];
};

// The compiled pattern; hangs from regex_t::buffer and is owned by it
// (freed by free_dfa_content through regfree).  The compiler writes every
// field; once the compile has returned, the pattern is immutable: searches
// only read it, from any number of threads at once.  The one exception is
// `caches`, the pool of search-time DFA caches, which is thread-safe by
// itself (re_cache_pool).  The state table here holds the initial states
// only, made by the compiler; searches never add to it nor build their
// transition tables (each search works in a cache of its own).
struct re_dfa_t {
  // Bytes that are word characters (alnum or '_' in the compile's locale).
  re_bitset_ptr_t word_char;
  // Node range of each group; subexps_alloc slots.  Compile time only.
  re_subexp_t *subexps;
  // The NFA: nodes_len nodes in nodes_alloc slots.  A node's index is its
  // identity everywhere (node sets, states, tables).  Node copies made by
  // intervals and anchors come after the nodes they copy.
  re_token_t *nodes;
  int nodes_alloc;  // capacity of nodes and of the five per-node arrays
  int nodes_len;
  // Per-node tables, nodes_len entries each once analysed:
  int *nexts;                  // node after a consuming node, or -1
  int *org_indices;            // original of a copy; compile time only
  re_node_set *edests;         // epsilon destinations of an epsilon node
  re_node_set *eclosures;      // epsilon closure, the node itself included
  re_node_set *inveclosures;   // the nodes whose closure holds this node
  // The compiler's state table: state_hash_mask + 1 buckets (a power of
  // two), each a list of states in order of registration.  It holds the
  // initial states; caches use the same number of buckets.
  re_state_table_entry *state_table;
  // The initial states: for a context of no kind, after a word character,
  // after a newline, and at the beginning of the buffer.  The last three
  // equal init_state when the start closure has no constraint.
  re_dfastate_t *init_state;
  re_dfastate_t *init_state_word;
  re_dfastate_t *init_state_nl;
  re_dfastate_t *init_state_begbuf;
  // The syntax tree and its storage blocks: compile time only, null after.
  bin_tree_t *str_tree;
  bin_tree_storage_t *str_tree_storage;
  re_bitset_ptr_t sb_char;  // single-byte characters; multi-byte locales only
  int str_tree_storage_idx;  // nodes used in the newest storage block
  int subexps_alloc;
  unsigned int state_hash_mask;
  int init_node;  // first node of the pattern (the start of every closure)
  int nbackref;   // back-reference nodes in the pattern
  unsigned int used_bkref_map;  // bit i: some back-reference names group i
  unsigned int has_plural_match : 1;  // a repetition or bracket may match more than one way
  unsigned int has_mb_node : 1;       // some node consumes multi-byte characters
  unsigned int is_utf8 : 1;           // compiled in a locale whose codeset is UTF-8
  int mb_cur_max;                     // MB_CUR_MAX when compiled
  re_cache_pool caches;               // search-time caches; thread-safe
  // Work units one search may spend on back-references and on choosing
  // groups, beyond the allowance linear in the subject (posre.h).  Written
  // by the compiler and by posre_set_work_budget at any time; read with
  // relaxed atomic loads, at most kWorkBudgetMax.
  long long work_budget;
  re_prefilter prefilter;             // chosen by the compiler
  re_scan_program scan;               // built by the compiler (46_scan.cpp)
  // How searches of this pattern are run (48_strategy.cpp); chosen by the
  // compiler.
  enum strategy_t : unsigned char { PER_START = 0, SCAN } strategy;
  // Searches take the specified per-position path, without prefilters:
  // set only by tests (set_reference_search), before any search.
  bool reference_search;
};

// One search-time DFA cache: the states a search has made and their
// transition tables, hash-consed in a table of its own.  A cache is used by
// one search at a time (the search that took it from its pattern's pool),
// so nothing in it is synchronised and following a transition is a plain
// load.  When the pattern's caches together exceed the budget, the owner
// clears its cache at the next point where no state of it is in use
// (cache_reset); results never depend on it.
struct re_dfa_cache_t {
  const re_dfa_t *dfa;
  re_cache_pool *pool;  // whose accounts `bytes` is part of; null: no budget
  re_state_table_entry *state_table;  // dfa->state_hash_mask + 1 buckets
  unsigned int state_hash_mask;
  // This cache's copies of the initial states (null when the pattern has
  // none); made with the cache and again after every reset.
  re_dfastate_t *init_state;
  re_dfastate_t *init_state_word;
  re_dfastate_t *init_state_nl;
  re_dfastate_t *init_state_begbuf;
  // Memory this cache holds that a clear frees (states, tables and bucket
  // arrays), also counted in pool->bytes; the bucket entries themselves
  // stay with the cache and are not counted against the budget.
  size_t bytes;
  bool over_budget;   // the pattern's caches exceeded the budget as this one grew
  // The scan passes' states (46_scan.cpp): made on the first scan search
  // with this cache, cleared and charged with the rest of it.
  re_scan_cache *scan;
  // The pattern buffer's newline_anchor when the states were made: their
  // contexts and transitions depend on it, and a caller may change it
  // between searches; a search that finds it changed clears the cache.
  bool newline_anchor;
};

// The largest work budget: budget plus the linear allowance (below 2^56
// for int subjects and node counts) stays within long long.
constexpr long long kWorkBudgetMax = 1LL << 62;

// The work budget in force for searches of dfa (see re_dfa_t::work_budget).
inline long long work_budget_of(const re_dfa_t *dfa) noexcept {
  return __atomic_load_n(&dfa->work_budget, __ATOMIC_RELAXED);
}

// The compiled pattern that a compile hangs from a pattern buffer's
// `buffer` (null before a compile and after regfree).  Searches take the
// buffer as const and reach the pattern through the const overload.
inline re_dfa_t *dfa_of(regex_t *preg) noexcept {
  return reinterpret_cast<re_dfa_t *>(preg->buffer);
}
inline const re_dfa_t *dfa_of(const regex_t *preg) noexcept {
  return reinterpret_cast<const re_dfa_t *>(preg->buffer);
}


// ---------------------------------------------------------------------------
// Input string buffer (pattern or subject).  Window indices are relative to
// raw_mbs_idx.  In a multi-byte locale the first byte of every character has
// its wide value in wcs and the following bytes WEOF.
// Invariants: 0 <= valid_len <= bufs_len; 0 <= cur_idx <= len;
// stop <= len; raw_mbs_idx + valid_raw_len <= raw_len.  Bytes
// [0, valid_len) of the window are converted (mbs, and wcs in a multi-byte
// locale); bytes beyond are not yet and must not be read.
// ---------------------------------------------------------------------------

struct re_string_t {
  const unsigned char *raw_mbs;  // caller's text; not owned
  // The converted window: aliases raw_mbs + raw_mbs_idx unless
  // mbs_allocated, when it is an owned buffer of bufs_len bytes holding the
  // translated or upper-cased text.
  unsigned char *mbs;
  wint_t *wcs;                   // multi-byte only; owned; bufs_len entries
  // Raw offset (from raw_mbs_idx) of each window byte; owned; meaningful
  // only while offsets_needed, i.e. once case conversion changed a
  // character's length and window and raw positions differ.
  int *offsets;
  mbstate_t cur_state;  // conversion state at raw_mbs_idx + valid_raw_len
  int raw_mbs_idx;      // raw position of window index 0
  int valid_len;        // window bytes converted
  int valid_raw_len;    // raw bytes those came from
  int bufs_len;         // capacity of mbs (when owned), wcs and offsets
  int cur_idx;          // the reading cursor (window index)
  int raw_len;          // length of the caller's text
  int len;              // length of the text as seen from the window
  int raw_stop;         // no match may reach beyond this raw position
  int stop;             // raw_stop as a window index
  unsigned int tip_context;  // context of the position before the window
  const char *trans;         // not owned; may be null (read as unsigned char)
  unsigned char icase;           // fold to upper case
  unsigned char is_utf8;         // copied from the compiled pattern
  unsigned char mbs_allocated;   // mbs is owned (translation or folding)
  unsigned char offsets_needed;  // see offsets
  int mb_cur_max;                // copied from the compiled pattern
};

reg_errcode_t re_string_construct(re_string_t *pstr, const char *str, int len,
                                  const char *trans, int icase, const re_dfa_t *dfa) noexcept;
reg_errcode_t re_string_allocate(re_string_t *pstr, const char *str, int len, int init_len,
                                 const char *trans, int icase, const re_dfa_t *dfa) noexcept;
void re_string_construct_common(const char *str, int len, re_string_t *pstr,
                                const char *trans, int icase, const re_dfa_t *dfa) noexcept;
reg_errcode_t re_string_realloc_buffers(re_string_t *pstr, int new_buf_len) noexcept;
reg_errcode_t re_string_reconstruct(re_string_t *pstr, int idx, int eflags,
                                    const regex_t *preg) noexcept;
void build_wcs_buffer(re_string_t *pstr) noexcept;
reg_errcode_t build_wcs_upper_buffer(re_string_t *pstr) noexcept;
void build_upper_buffer(re_string_t *pstr) noexcept;
void re_string_translate_buffer(re_string_t *pstr) noexcept;
int re_string_skip_chars(re_string_t *pstr, int new_raw_idx, wint_t *last_wc) noexcept;
unsigned int re_string_context_at(const re_string_t *input, int idx, int eflags,
                                  const regex_t *preg) noexcept;
unsigned char re_string_peek_byte_case(const re_string_t *pstr, int idx) noexcept;
unsigned char re_string_fetch_byte_case(re_string_t *pstr) noexcept;
int re_string_char_size_at(const re_string_t *pstr, int idx) noexcept;
wint_t re_string_wchar_at(const re_string_t *pstr, int idx) noexcept;
void re_string_destruct(re_string_t *pstr) noexcept;
// Builds the window from valid_len onwards with the conversion the buffer
// needs (case folding, translation, wide characters), as far as bufs_len.
reg_errcode_t string_build_window(re_string_t *pstr) noexcept;

// Simple reads on the fields.
inline unsigned char re_string_peek_byte(const re_string_t *pstr, int offset) noexcept {
  return pstr->mbs[pstr->cur_idx + offset];
}
inline unsigned char re_string_fetch_byte(re_string_t *pstr) noexcept {
  return pstr->mbs[pstr->cur_idx++];
}
inline bool re_string_first_byte(const re_string_t *pstr, int idx) noexcept {
  return idx == pstr->valid_len || pstr->wcs[idx] != WEOF;
}
inline bool re_string_is_single_byte_char(const re_string_t *pstr, int idx) noexcept {
  return pstr->wcs[idx] != WEOF &&
         (pstr->valid_len == idx + 1 || pstr->wcs[idx + 1] != WEOF);
}
inline bool re_string_eoi(const re_string_t *pstr) noexcept { return pstr->stop <= pstr->cur_idx; }
inline int re_string_cur_idx(const re_string_t *pstr) noexcept { return pstr->cur_idx; }
inline void re_string_skip_bytes(re_string_t *pstr, int n) noexcept { pstr->cur_idx += n; }
inline unsigned char re_string_byte_at(const re_string_t *pstr, int idx) noexcept {
  return pstr->mbs[idx];
}
inline const unsigned char *re_string_get_buffer(const re_string_t *pstr) noexcept {
  return pstr->mbs;
}
inline int re_string_length(const re_string_t *pstr) noexcept { return pstr->len; }

// ---------------------------------------------------------------------------
// Matcher records.
// ---------------------------------------------------------------------------

// One cached back-reference match.
struct re_backref_cache_entry {
  int node;         // the OP_BACK_REF node
  int str_idx;      // where the back-reference's text begins
  int subexp_from;  // start of the subexpression match it repeats
  int subexp_to;    // end (exclusive) of that match
  int flag;         // sift marker: 0 enabled, 1 disabled
};

// States of one arrival walk by position.
struct state_array_t {
  int next_idx;  // where the next walk resumes; 0 for a path never walked
  int alloc;
  re_dfastate_t **array;  // slot i holds position base + i; unwritten slots are null
  // Positions in a row, up to next_idx, where the last walk found no
  // state; once more than any step can bridge, no later walk over this
  // path reaches beyond next_idx.
  int null_run;
  // Position of array[0]: the walk's start, so that a path costs memory
  // for the positions it covers only.
  int base;
};

// A candidate end of a subexpression.
struct re_sub_match_last_t {
  int node;  // the OP_CLOSE_SUBEXP node reached
  int str_idx;
  state_array_t path;  // walk towards back-reference nodes
};

// A candidate start of a subexpression that back-references refer to.
struct re_sub_match_top_t {
  int str_idx;
  int node;  // the OP_OPEN_SUBEXP node
  state_array_t *path;   // null until needed
  int alasts;
  int nlasts;
  re_sub_match_last_t **lasts;  // strictly increasing str_idx
  // 1 once no later back-reference position can use this start (its walk
  // and the walks of all its ends have stalled); it is then skipped.
  int retired;
};

// The state of one search.  Owns state_log, bkref_ents, sub_tops and all
// reachable from sub_tops; does not own input.
struct re_match_context_t {
  // The search's DFA cache, taken from the pattern's pool for the length of
  // the search (not owned by the context; re_search_internal returns it).
  re_dfa_cache_t *cache;
  int eflags;
  int match_last;  // one past the match end (window index), or -1
  int last_node;   // the END_OF_RE node that accepts at match_last
  re_string_t *input;
  re_dfastate_t **state_log;  // bufs_len + 1 entries, or null
  int state_log_top;
  int nbkref_ents;
  int abkref_ents;
  re_backref_cache_entry *bkref_ents;
  int max_mb_elem_len;
  int nsub_tops;
  int asub_tops;
  re_sub_match_top_t **sub_tops;
  // Work spent on back-references in this search (walk steps, cache
  // entries, sift steps); bounded, see 60_backref.cpp.  Zeroed with the
  // context.
  long long bkref_work;
  // sub_tops[0, sub_tops_first) are retired starts moved out of the way;
  // sub_tops_pending more are retired but not moved yet.
  int sub_tops_first;
  int sub_tops_pending;
};

// Context of one pruning sift.
struct re_sift_context_t {
  re_dfastate_t **sifted_states;
  re_dfastate_t **limited_states;
  re_node_set limits;  // indices into bkref_ents; owned
  // Working copy for add_epsilon_src_nodes, kept so that a sift does not
  // allocate once per position; owned, freed with limits.
  re_node_set scratch;
  int last_node;
  int last_str_idx;
};

// One choice point of the register walk.
struct re_fail_stack_ent_t {
  int idx;
  int node;
  regmatch_t *regs;  // owned copy of nmatch registers
  re_node_set eps_via_nodes;
};

struct re_fail_stack_t {
  int num;
  int alloc;
  re_fail_stack_ent_t *stack;
};

// How far ahead of its position a step of a walk may log a state: a cache
// entry's text or a multi-byte character.
inline int bkref_walk_reach(const re_dfa_t *dfa, const re_match_context_t *mctx) noexcept {
  return mctx->max_mb_elem_len > dfa->mb_cur_max ? mctx->max_mb_elem_len : dfa->mb_cur_max;
}

// A walk that met more positions without a state in a row than any step
// can bridge has ended for good: nothing lies beyond next_idx.
inline bool bkref_path_stalled(const re_dfa_t *dfa, const re_match_context_t *mctx,
                               const state_array_t *path) noexcept {
  return path->next_idx != 0 && path->null_run > bkref_walk_reach(dfa, mctx);
}

// The state a path holds for position idx (null where never written).
inline re_dfastate_t *bkref_path_get(const state_array_t *path, int idx) noexcept {
  int i = idx - path->base;
  return i >= 0 && i < path->alloc ? path->array[i] : nullptr;
}

// The empty node set, for log slots without a state.  Constant: nothing
// writes it.
inline constexpr re_node_set empty_set = {0, 0, nullptr};

// ===========================================================================
// Functions that cross stage files, grouped by the stage that defines them
// (the unit lib/regex.cpp includes the stages in pipeline order).  Argument
// lists follow one rule: the compiled pattern first (preg or dfa), then the
// match context, then positions.  White-box tests reach some of these too.
// The core stages (10_alloc, 11_node_set, 12_string) declare theirs with
// their records above.
// ===========================================================================

// --- 20_lexer: the token at the cursor outside / inside a bracket
// expression, and the token read with the cursor moved past it.
int peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept;
int peek_token_bracket(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept;
void fetch_token(re_token_t *result, re_string_t *input, reg_syntax_t syntax) noexcept;

// --- 21_parse: the syntax tree of a whole pattern.
bin_tree_t *parse(re_string_t *regexp, regex_t *preg, reg_syntax_t syntax,
                  reg_errcode_t *err) noexcept;

// --- 22_bracket: bracket expressions and class escapes as tree nodes.
bin_tree_t *parse_bracket_exp(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                              reg_syntax_t syntax, reg_errcode_t *err) noexcept;
bin_tree_t *build_charclass_op(re_dfa_t *dfa, const char *trans, const char *class_name,
                               const char *extra, int non_match, reg_errcode_t *err) noexcept;
void free_charset(re_charset_t *cset) noexcept;

// --- 23_analyze and 24_closure: next links, epsilon destinations, anchor
// copies and closures.  One analysis has one work budget, shared by the
// closure computation and the constraint propagation it triggers: every
// index stored in a closure counts one, building a closure of c indices
// counts at least c - 1, every copy a constraint walk looks at one, and
// every node copy it makes kNodeCopyCost (a copy costs about as much memory
// as that many indices).  Past kClosureWorkLimit units the compile fails
// with REG_ESPACE, like a failed allocation.
constexpr long long kClosureWorkLimit = 1LL << 26;
constexpr long long kNodeCopyCost = 16;
struct closure_budget {
  long long remaining;
  // Charges n units; false once the budget is exhausted.
  bool charge(long long n) noexcept {
    remaining -= n;
    return remaining >= 0;
  }
};
reg_errcode_t analyze(regex_t *preg) noexcept;
reg_errcode_t duplicate_node_closure(re_dfa_t *dfa, int top_org_node, int top_clone_node,
                                     int root_node, unsigned int init_constraint,
                                     closure_budget *budget) noexcept;
reg_errcode_t calc_eclosure(re_dfa_t *dfa) noexcept;
reg_errcode_t calc_inveclosure(re_dfa_t *dfa) noexcept;

// --- 25_compile: the compile driver and the NFA node array.
reg_errcode_t re_compile_internal(regex_t *preg, const char *pattern, size_t length,
                                  reg_syntax_t syntax) noexcept;
reg_errcode_t init_dfa(re_dfa_t *dfa, size_t pat_len) noexcept;
void free_workarea_compile(regex_t *preg) noexcept;
void free_dfa_content(re_dfa_t *dfa) noexcept;
// Appends a node; with mode set, also the node's empty per-node entries.
// The index of the new node, or -1 when memory runs out.
int re_dfa_add_node(re_dfa_t *dfa, re_token_t token, int mode) noexcept;

// --- 30_dfa: states, the state table, initial states, transition tables
// and the step function.
unsigned int calc_state_hash(const re_node_set *nodes, unsigned int context) noexcept;
// The state for a node set (without context, or in a context) from the
// cache, made and registered there when new.  Null with *err REG_NOERROR
// for an empty set; null with REG_ESPACE when memory runs out.
re_dfastate_t *re_acquire_state(reg_errcode_t *err, re_dfa_cache_t *cache,
                                const re_node_set *nodes) noexcept;
re_dfastate_t *re_acquire_state_context(reg_errcode_t *err, re_dfa_cache_t *cache,
                                        const re_node_set *nodes, unsigned int context) noexcept;
re_dfastate_t *create_newstate_common(const re_node_set *nodes, unsigned int hash) noexcept;
reg_errcode_t register_state(re_dfa_cache_t *cache, re_dfastate_t *newstate,
                             unsigned int hash) noexcept;
re_dfastate_t *create_ci_newstate(re_dfa_cache_t *cache, const re_node_set *nodes,
                                  unsigned int hash) noexcept;
re_dfastate_t *create_cd_newstate(re_dfa_cache_t *cache, const re_node_set *nodes,
                                  unsigned int context, unsigned int hash) noexcept;
void free_state(re_dfastate_t *state) noexcept;
// Adds n bytes to the cache and to its pattern's account; sets
// over_budget when the pattern's caches together exceed the budget.
void cache_charge(re_dfa_cache_t *cache, size_t n) noexcept;
// A view of the compiled pattern's own state table as a cache without a
// budget, for the compiler (and white-box tests).
re_dfa_cache_t program_cache(re_dfa_t *dfa) noexcept;
reg_errcode_t create_initial_state(re_dfa_t *dfa) noexcept;
// The search-time caches: taking one for a search and giving it back,
// clearing one (only where the search holds none of its states), and
// freeing them all with the pattern.  cache_checkout returns null when
// memory runs out.
re_dfa_cache_t *cache_checkout(const regex_t *preg) noexcept;
void cache_checkin(const regex_t *preg, re_dfa_cache_t *cache) noexcept;
reg_errcode_t cache_reset(re_dfa_cache_t *cache) noexcept;
void cache_pool_free(re_dfa_t *dfa) noexcept;
int check_halt_node_context(const re_dfa_t *dfa, int node, unsigned int context) noexcept;
int check_halt_state_context(const regex_t *preg, const re_dfastate_t *state,
                             const re_match_context_t *mctx, int idx) noexcept;
int check_node_accept(const regex_t *preg, const re_token_t *node,
                      const re_match_context_t *mctx, int idx) noexcept;
int check_node_accept_bytes(const regex_t *preg, int node_idx, const re_string_t *input,
                            int str_idx) noexcept;
int group_nodes_into_DFAstates(const regex_t *preg, const re_dfastate_t *state,
                               re_node_set *dests_node, bitset *dests_ch) noexcept;
re_dfastate_t **build_trtable(const regex_t *preg, re_dfa_cache_t *cache,
                              re_dfastate_t *state) noexcept;
reg_errcode_t transit_state_mb(const regex_t *preg, const re_dfastate_t *pstate,
                               re_match_context_t *mctx) noexcept;
re_dfastate_t *transit_state(reg_errcode_t *err, const regex_t *preg,
                             re_match_context_t *mctx, re_dfastate_t *state) noexcept;

// --- 45_prefilter: candidate starts from vectorised scans.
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
// Tests: searches of this pattern take the reference path (no prefilter).
void set_reference_search(regex_t *preg, bool on) noexcept;

// --- 46_scan: the forward and reverse scan passes.
reg_errcode_t scan_program_build(const regex_t *preg, re_dfa_t *dfa) noexcept;
void scan_program_free(re_dfa_t *dfa) noexcept;
// Frees the cache's scan states (all charged memory) / the whole scan cache.
void scan_cache_drop(re_dfa_cache_t *cache) noexcept;
void scan_cache_free(re_dfa_cache_t *cache) noexcept;
// What one scan search is asked and what it finds.
struct scan_request {
  const unsigned char *subject;
  int length;      // the subject ends here; nothing beyond is read
  int start;       // first start position allowed
  int last_start;  // last start position allowed (>= start)
  int eflags;
  bool first_only;  // any match will do: stop at the first end found
  // Candidate starts: where the prefilter (if any) and the fastmap admit
  // one.  A null fastmap: every position is a candidate.  The fastmap is
  // indexed by subject bytes (no translation table).
  const re_prefilter *prefilter;
  const char *fastmap;
};
// The leftmost-longest match [*match_start, *match_end) among starts in
// [start, last_start]: REG_NOERROR, or REG_NOMATCH, or REG_ESPACE.  With
// first_only, *match_start is not computed (-1) and *match_end is the end
// of some match.  The passes may give up (under UTF-8 where they would
// need a character above 0x7f; where their states do not pay): *gave_up
// is then set, with REG_NOMATCH, and *match_start is a position before
// which no match starts (start at least), or -1 when the cache sent the
// search on without looking; the caller searches another way.
reg_errcode_t scan_search(const regex_t *preg, re_dfa_cache_t *cache, const scan_request *req,
                          int *match_start, int *match_end, bool *gave_up) noexcept;

// --- 48_strategy: which search path a pattern and a call take.
reg_errcode_t strategy_choose(const regex_t *preg, re_dfa_t *dfa) noexcept;
// True when this call may be answered by the scan passes.
// fastmap: the map the search would skip start positions with, or null.
bool strategy_use_scan(const re_dfa_t *dfa, int range, int length, int stop,
                       const char *fastmap) noexcept;
void re_compile_fastmap_iter(regex_t *bufp, const re_dfastate_t *init_state,
                             char *fastmap) noexcept;

// --- 50_search: the match context, the search driver and the stubs behind
// the pattern-buffer entry points.
reg_errcode_t match_ctx_init(re_match_context_t *mctx, int eflags, re_string_t *input,
                             int n) noexcept;
void match_ctx_clean(re_match_context_t *mctx) noexcept;
void match_ctx_free(re_match_context_t *mctx) noexcept;
reg_errcode_t extend_buffers(re_match_context_t *mctx) noexcept;
int check_matching(const regex_t *preg, re_match_context_t *mctx, int fl_longest_match) noexcept;
reg_errcode_t re_search_internal(const regex_t *preg, const char *string, int length,
                                 int start, int range, int stop, size_t nmatch,
                                 regmatch_t pmatch[], int eflags) noexcept;
unsigned int re_copy_regs(re_registers *regs, const regmatch_t *pmatch, size_t nregs,
                          unsigned int regs_allocated) noexcept;
int re_search_stub(regex_t *bufp, const char *string, int length, int start, int range,
                   int stop, re_registers *regs, int ret_len) noexcept;
int re_search_2_stub(regex_t *bufp, const char *string1, int length1, const char *string2,
                     int length2, int start, int range, re_registers *regs, int stop,
                     int ret_len) noexcept;

// --- 60_backref: the back-reference cache, its candidate records and the
// resolution in the forward pass.
reg_errcode_t match_ctx_add_entry(re_match_context_t *mctx, int node, int str_idx, int from,
                                  int to) noexcept;
reg_errcode_t match_ctx_add_subtop(re_match_context_t *mctx, int node, int str_idx) noexcept;
re_sub_match_last_t *match_ctx_add_sublast(re_sub_match_top_t *subtop, int node,
                                           int str_idx) noexcept;
void match_ctx_clear_flag(re_match_context_t *mctx) noexcept;
void match_ctx_free_subtops(re_match_context_t *mctx) noexcept;
int search_cur_bkref_entry(const re_match_context_t *mctx, int str_idx) noexcept;
int find_subexp_node(const re_dfa_t *dfa, const re_node_set *nodes, int subexp_idx,
                     int type) noexcept;
reg_errcode_t check_subexp_matching_top(const re_dfa_t *dfa, re_match_context_t *mctx,
                                        const re_node_set *cur_nodes, int str_idx) noexcept;
reg_errcode_t transit_state_bkref(const regex_t *preg, const re_node_set *nodes,
                                  re_match_context_t *mctx) noexcept;
reg_errcode_t clean_state_log_if_need(re_match_context_t *mctx, int next_state_log_idx) noexcept;

// --- 61_arrival: a walk from the path's last position towards last_node
// at last_str.
reg_errcode_t check_arrival(const regex_t *preg, re_match_context_t *mctx, state_array_t *path,
                            int top_node, int top_str, int last_node, int last_str,
                            int type) noexcept;

// --- 62_prune: backward sifts of the state log.
reg_errcode_t prune_impossible_nodes(const regex_t *preg, re_match_context_t *mctx) noexcept;
int check_dst_limits_calc_pos(const re_dfa_t *dfa, const re_match_context_t *mctx, int limit,
                              const re_node_set *eclosures, int subexp_idx, int from_node,
                              int str_idx) noexcept;

// --- 63_registers: group positions read off the pruned log.
reg_errcode_t set_regs(const regex_t *preg, const re_match_context_t *mctx, size_t nmatch,
                       regmatch_t *pmatch, int fl_backtrack) noexcept;

}  // namespace posre

#endif  // POSRE_REGEX_INTERNAL_H
