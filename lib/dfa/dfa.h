// The lazy-DFA core shared by the engines: one hash-consed state table per
// search-time cache that holds the states of every engine, one hash, the
// budget accounting and the clearing, and the cache with its pool.
// Defined in dfa/dfa.cpp.  Two kinds of state live in the table: the
// per-start engine's (re_dfastate_t: a node set made for a context, with a
// byte-indexed transition table built by perstart/step.cpp) and the scan
// passes' (one block: ordered thread groups with class-indexed successors,
// scan/scan.cpp).  Each begins with a dfa_state_link; the table finds,
// inserts, charges and frees states without knowing more of them.
//
// Tested by tests/state_test.cpp, tests/compile_test.cpp and
// tests/thread_test.cpp.

#ifndef POSRE_DFA_DFA_H
#define POSRE_DFA_DFA_H 1

#include <stddef.h>

#include "core/node_set.h"
#include "dfa/table.h"
#include "nfa/nfa.h"
#include "regex.h"

namespace posre {

// ---------------------------------------------------------------------------
// DFA states and the state hash table.
// ---------------------------------------------------------------------------

// A DFA state of the per-start engine: a set of NFA nodes, made for one
// context.  States are hash-consed in a cache's state table: for a given
// (entrance_nodes, context) there is at most one state.  Everything but
// trtable and word_trtable is fixed when the state is registered.
struct re_dfastate_t {
  // link.hash is calc_state_hash(entrance_nodes, context); link.kind is
  // STATE_PERSTART.  First, so that the table's link is the state.
  dfa_state_link link;
  // The active NFA nodes: entrance_nodes less the nodes whose constraint
  // on the previous position the context fails.  Owned, exact size.
  re_node_set nodes;
  // The set the state was asked for, which lookups compare with: &nodes
  // when no node carries a constraint, else an owned copy.
  re_node_set *entrance_nodes;
  // Null until first built.  Indexed by the byte class of the processed
  // byte (re_dfa_t::bytes): nclasses entries, or 2 * nclasses when
  // word_trtable (entries nclasses.. after a word character).  An entry is
  // the state reached on a byte of that class, or null for no state.
  // Owned.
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
  // trtable has 2 * nclasses entries: a transition depends on whether the
  // character the byte ends is a word character, which in a multi-byte
  // locale the byte alone does not tell.  Set together with trtable.
  unsigned int word_trtable : 1;
  // Made without context (re_acquire_state: the pruning's and arrival
  // walks' node sets), so no node was filtered: lookups in a context never
  // return it, not even in context 0, where a context state drops the
  // nodes that need a word, a newline or the buffer's start before them.
  unsigned int context_free : 1;
};

// Sub-caches that engines keep in a DFA cache beside its states, one slot
// per engine that has one.  The engine fills its slot on its first search
// with the cache and says how to clear it (drop: free everything charged to
// the cache, as a reset does) and how to free it with the cache (release);
// the DFA cache calls them without knowing what the slot holds.  A slot
// never filled stays zero.  Besides the engines, the meta layer keeps
// what it remembers about a cache's recent searches in a slot of its own.
enum re_sub_cache_kind : int { SUB_CACHE_SCAN = 0, SUB_CACHE_META, kSubCaches };
struct re_sub_cache {
  void *data;  // the engine's record; null until made
  void (*drop)(re_dfa_cache_t *cache) noexcept;
  void (*release)(re_dfa_cache_t *cache) noexcept;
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
  // The states of every engine.  Points at own_table, or for the
  // compiler's view of a pattern (program_cache) at the pattern's table.
  re_state_table *table;
  re_state_table own_table;
  // This cache's copies of the initial states (null when the pattern has
  // none); made with the cache and again after every reset.
  re_dfastate_t *init_state;
  re_dfastate_t *init_state_word;
  re_dfastate_t *init_state_nl;
  re_dfastate_t *init_state_begbuf;
  // Memory this cache holds that a clear frees (the states of every
  // engine, their transition tables and the table's bucket array), also
  // counted in pool->bytes.
  size_t bytes;
  bool over_budget;   // the pattern's caches exceeded the budget as this one grew
  // The engines' sub-caches (re_sub_cache), indexed by re_sub_cache_kind:
  // made by an engine on its first search with this cache, cleared and
  // charged with the rest of it.
  re_sub_cache sub[kSubCaches];
  // The pattern buffer's newline_anchor when the states were made: their
  // contexts and transitions depend on it, and a caller may change it
  // between searches; a search that finds it changed clears the cache.
  bool newline_anchor;
  // Multi-byte patterns: the LC_CTYPE of the searches that made the
  // states (ctype_identity_now), which wide folding, word context and
  // character sets follow; a search in another one clears the cache.
  re_ctype_identity ctype;
};

// --- dfa/dfa.cpp: states, the state table, initial states and caches.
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
// Inserts a state of any kind (link->hash and kind set) into the cache's
// table and charges `bytes` for it; the bucket array grows when it is due.
// REG_ESPACE when memory runs out for the bucket array (a first one or
// its doubling); the state is then not inserted.
reg_errcode_t state_table_insert(re_dfa_cache_t *cache, dfa_state_link *state,
                                 size_t bytes) noexcept;
// Frees every state of the table and its bucket array, leaving it empty
// (the caller settles the accounts).
void state_table_free(re_state_table *table) noexcept;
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
// True when `node` is an END_OF_RE node whose constraint `context` meets.
int check_halt_node_context(const re_dfa_t *dfa, int node, unsigned int context) noexcept;

}  // namespace posre

#endif  // POSRE_DFA_DFA_H
