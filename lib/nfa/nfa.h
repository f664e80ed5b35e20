// The compiled program: tokens and NFA nodes, constraints and contexts,
// character sets, and the compiled pattern (re_dfa_t) that hangs from a
// pattern buffer.  Everything a search reads of a pattern is declared here;
// the compiler's own records and stages are in nfa/compiler.h.
//
// re_dfa_t embeds four records of other modules by value, whose headers
// hold nothing else that matters here: the byte model (bytes/bytes.h, which
// also defines the CTX_* contexts of a position), the cache pool
// (dfa/pool.h), the prefilter (prefilter/prefilter.h) and the scan program
// (scan/program.h).
//
// Everything here lives in namespace posre and has external linkage so that
// white-box tests can reach it.

#ifndef POSRE_NFA_NFA_H
#define POSRE_NFA_NFA_H 1

#include <stdint.h>
#include <wchar.h>
#include <wctype.h>

#include "bytes/bytes.h"
#include "core/alloc.h"
#include "core/bitset.h"
#include "core/node_set.h"
#include "dfa/pool.h"
#include "dfa/table.h"
#include "prefilter/prefilter.h"
#include "regex.h"
#include "scan/program.h"

namespace posre {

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

// The contexts of a subject position (CTX_WORD, CTX_NEWLINE, CTX_BEGBUF,
// CTX_ENDBUF) are defined with the byte model, in bytes/bytes.h.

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

struct bin_tree_t;
struct bin_tree_storage_t;
struct re_subexp_t;
struct re_dfastate_t;
struct re_word_list;

// The compiled pattern; hangs from regex_t::buffer and is owned by it
// (freed by free_dfa_content through regfree).  The compiler writes every
// field; once the compile has returned, the pattern is immutable: searches
// only read it, from any number of threads at once.  The one exception is
// `caches`, the pool of search-time DFA caches, which is thread-safe by
// itself (re_cache_pool).  The state table here holds the initial states
// only, made by the compiler; searches never add to it nor build their
// transition tables (each search works in a cache of its own).
struct re_dfa_t {
  // Node range of each group; subexps_alloc slots.  Compile time only.
  re_subexp_t *subexps;
  // The NFA: nodes_len nodes in nodes_alloc slots.  A node's index is its
  // identity everywhere (node sets, states, tables).  Node copies made by
  // intervals and anchors come after the nodes they copy.
  // After the compile (compact_program) nodes_alloc == nodes_len: the
  // arrays have no spare slots.
  re_token_t *nodes;
  int nodes_alloc;  // capacity of nodes and of the five per-node arrays
  int nodes_len;
  // Per-node tables, nodes_len entries each once analysed:
  int *nexts;                  // node after a consuming node, or -1
  int *org_indices;            // original of a copy; compile time only
  re_node_set *edests;         // epsilon destinations of an epsilon node
  re_node_set *eclosures;      // epsilon closure, the node itself included
  re_node_set *inveclosures;   // the nodes whose closure holds this node
  // Null, or the one block that holds the elements of every set of
  // edests, eclosures and inveclosures (compact_program): each such set
  // then has alloc == nelem and elems inside the block (null when empty),
  // is never freed by itself and never grows; regfree frees the block.
  int *node_set_block;
  // The compiler's state table: it holds the initial states only; every
  // search keeps its states in a cache of its own.
  re_state_table states;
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
  // How every engine sees a subject byte: folding, word bytes, byte
  // classes (bytes/bytes.h).  Built by the compiler, read-only after.
  re_byte_model bytes;
  int str_tree_storage_idx;  // nodes used in the newest storage block
  int subexps_alloc;
  int init_node;  // first node of the pattern (the start of every closure)
  int nbackref;   // back-reference nodes in the pattern
  unsigned int used_bkref_map;  // bit i: some back-reference names group i
  unsigned int has_plural_match : 1;  // a repetition or bracket may match more than one way
  unsigned int has_mb_node : 1;       // some node consumes multi-byte characters
  unsigned int is_utf8 : 1;           // compiled in a locale whose codeset is UTF-8
  // Compile time: no byte of the pattern reads as '(' (translated or not),
  // so the pattern has no groups; written by the parser before it reads.
  unsigned int no_paren : 1;
  int mb_cur_max;                     // MB_CUR_MAX when compiled
  re_cache_pool caches;               // search-time caches; thread-safe
  // Work units one search may spend on back-references and on choosing
  // groups, beyond the allowance linear in the subject (posre.h).  Written
  // by the compiler and by posre_set_work_budget at any time; read with
  // relaxed atomic loads, at most kWorkBudgetMax.
  long long work_budget;
  re_prefilter prefilter;             // chosen by the compiler
  // The word-list automaton (wordlist/wordlist.h), built by the compiler for
  // patterns that are lists of words; null otherwise.
  re_word_list *word_list;
  re_scan_program scan;               // built by the compiler (scan/scan.cpp)
  // How searches of this pattern are run (meta/strategy.cpp); chosen by the
  // compiler.
  enum strategy_t : unsigned char { PER_START = 0, SCAN } strategy;
#ifdef POSRE_REFERENCE_SWITCH
  // Searches take the plain per-position path, without scan passes or
  // prefilters: set only by tests (set_reference_search), before any
  // search.  Only the test and fuzz builds of the library have it.
  bool reference_search;
  // A case-folded UTF-8 literal's prefilter is completed on the first
  // search instead of after megabytes of scanning: set only by tests
  // (set_eager_fold_forms), before any search.
  bool eager_fold_forms;
#endif
};

// Whether searches of dfa take the reference path (never, outside the test
// and fuzz builds).
inline bool reference_search_of(const re_dfa_t *dfa) noexcept {
#ifdef POSRE_REFERENCE_SWITCH
  return dfa->reference_search;
#else
  (void)dfa;
  return false;
#endif
}

// Whether searches of dfa complete a folded literal's prefilter at once
// (never, outside the test and fuzz builds).
inline bool eager_fold_forms_of(const re_dfa_t *dfa) noexcept {
#ifdef POSRE_REFERENCE_SWITCH
  return dfa->eager_fold_forms;
#else
  (void)dfa;
  return false;
#endif
}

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

// --- nfa/nodes.cpp: the NFA node array and the compiler's work area.
// Appends a node; with mode set, also the node's empty per-node entries.
// The index of the new node, or -1 when memory runs out.
int re_dfa_add_node(re_dfa_t *dfa, re_token_t token, int mode) noexcept;
// Frees the syntax tree and the other compile-time-only tables.
void free_workarea_compile(regex_t *preg) noexcept;
// The most set elements compact_program packs into node_set_block.
constexpr long long kNodeSetBlockMax = 1LL << 18;
// Shrinks the node array and the per-node tables to nodes_len and packs
// the elements of the epsilon-destination and closure sets into
// node_set_block; run once the compiler has made every node and set.
// REG_ESPACE when the allocator fails (the pattern stays freeable).
reg_errcode_t compact_program(re_dfa_t *dfa) noexcept;
// --- nfa/bracket.cpp: frees a character set of a COMPLEX_BRACKET node.
void free_charset(re_charset_t *cset) noexcept;
// Whether a COMPLEX_BRACKET node's character set accepts the multi-byte
// character wc (its list, classes and ranges, less when negated): the one
// rule every engine applies to such a node.  Ranges and classes are
// decided in the locale in force.
bool charset_accepts(const re_charset_t *cset, wint_t wc) noexcept;

}  // namespace posre

#endif  // POSRE_NFA_NFA_H
