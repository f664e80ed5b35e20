// The lazy-DFA core: one hash-consed state table per search-time cache
// that holds the states of every engine (dfa/table.h), the per-start
// engine's states (sets of NFA nodes with the context they were made in),
// the initial states, and the caches with their pool and budget.  A
// state is found by its hash and the engine's own comparison (a node set
// and context for the per-start engine, flags and thread groups for the
// scan passes), along one chain of the table; buckets double as states
// are added.  The transition tables and the step function of the
// per-start engine are in perstart/step.cpp, the scan passes' in
// scan/scan.cpp; both build their tables in the caches made here and
// charge them to the same budget.  This file owns the DFA cache: it
// inserts, clears and frees every state.  What an engine keeps beside its
// states (the scan's initial states by context, its scratch) sits in a
// sub-cache slot (re_sub_cache) that the cache clears and frees through
// the slot's functions, without knowing the engine.
//
// Threads.  The compiled pattern is immutable; states and tables live in
// search-time caches (re_dfa_cache_t), and each search takes one from the
// pattern's pool for its whole length, so a cache is never shared by two
// searches.  This is the per-thread-cache design (as in Rust's
// regex-automata) rather than one shared cache with a lock for inserts (as
// in RE2): our matcher keeps pointers to states in its state log, its
// back-reference paths and its pruning arrays for a whole search, and a
// shared cache could then only be cleared once every search had left it.
// With a cache of its own, a search follows transitions with plain loads
// (no lock, no atomic operation, no shared cache line) and creates states
// without synchronisation.  Taking and returning a cache costs one atomic
// exchange each, on a slot of the pool chosen by the thread, so threads
// with different home slots touch no common cache line; a thread that
// finds no idle cache makes a new one.  Warm caches stay in the pool
// between searches.  A pattern searched by one thread at a time keeps its
// one cache in the pool's `first` place; the slots are made only when a
// search makes a cache while another lives, so a pattern compiled and
// searched by one thread never holds them.
//
// Memory.  All caches of a pattern share one budget (POSRE_CACHE_BUDGET_DEFAULT
// unless changed through posre.h): every state, table and bucket array is
// added to the pattern's account when made.  A cache that grows past the
// budget is cleared by its search at the next point where the search holds
// none of its states: before each start position, and after each step of
// a search that keeps no state log (its only state is the current one,
// which is made again in the cleared cache).  A search that keeps a log
// (registers, back-references, multi-byte characters) may go over the
// budget by the states its subject needs until its next start position.
// Idle caches are freed when a returning search finds the pattern over
// budget.  Results never depend on when caches are cleared.
//
// Cost: a state lookup costs one walk along its chain (two states on
// average) plus one comparison per equal hash; taking and returning a
// cache one atomic exchange each.
//
// Tested by tests/state_test.cpp (state table), tests/search_test.cpp and
// tests/search_alloc_test.cpp (transitions through the search entry
// points), tests/thread_test.cpp (shared patterns, budgets and resets).

#include "dfa/dfa.h"

#include <assert.h>
#include <limits.h>
#include <pthread.h>

#include <algorithm>

#include "nfa/compiler.h"
#include "posre.h"

namespace posre {

unsigned int calc_state_hash(const re_node_set *nodes, unsigned int context) noexcept {
  return dfa_hash(context, nodes->elems, nodes->nelem);
}

namespace dfa_detail {
namespace {

// Memory a state holds, as charged to its cache (its table is charged when
// built).
size_t state_bytes(const re_dfastate_t *state) noexcept {
  size_t n = sizeof(re_dfastate_t) + static_cast<size_t>(state->nodes.alloc) * sizeof(int);
  if (state->entrance_nodes != &state->nodes)
    n += sizeof(re_node_set) + static_cast<size_t>(state->entrance_nodes->alloc) * sizeof(int);
  return n;
}

}  // namespace
}  // namespace dfa_detail

void cache_charge(re_dfa_cache_t *cache, size_t n) noexcept {
  cache->bytes += n;
  if (cache->pool == nullptr) return;
  size_t total = __atomic_add_fetch(&cache->pool->bytes, n, __ATOMIC_RELAXED);
  if (total > __atomic_load_n(&cache->pool->budget, __ATOMIC_RELAXED)) cache->over_budget = true;
}

re_dfastate_t *re_acquire_state(reg_errcode_t *err, re_dfa_cache_t *cache,
                                const re_node_set *nodes) noexcept {
  if (nodes->nelem == 0) {
    *err = REG_NOERROR;
    return nullptr;
  }
  unsigned int hash = calc_state_hash(nodes, 0);
  for (dfa_state_link *l = state_table_chain(cache->table, hash); l != nullptr; l = l->chain) {
    if (l->hash != hash || l->kind != STATE_PERSTART) continue;
    re_dfastate_t *state = reinterpret_cast<re_dfastate_t *>(l);
    if (re_node_set_compare(&state->nodes, nodes)) return state;
  }
  re_dfastate_t *state = create_ci_newstate(cache, nodes, hash);
  if (state == nullptr) *err = REG_ESPACE;
  return state;
}

re_dfastate_t *re_acquire_state_context(reg_errcode_t *err, re_dfa_cache_t *cache,
                                        const re_node_set *nodes, unsigned int context) noexcept {
  if (nodes->nelem == 0) {
    *err = REG_NOERROR;
    return nullptr;
  }
  unsigned int hash = calc_state_hash(nodes, context);
  for (dfa_state_link *l = state_table_chain(cache->table, hash); l != nullptr; l = l->chain) {
    if (l->hash != hash || l->kind != STATE_PERSTART) continue;
    re_dfastate_t *state = reinterpret_cast<re_dfastate_t *>(l);
    if (state->context == context && !state->context_free &&
        re_node_set_compare(state->entrance_nodes, nodes))
      return state;
  }
  re_dfastate_t *state = create_cd_newstate(cache, nodes, context, hash);
  if (state == nullptr) *err = REG_ESPACE;
  return state;
}

re_dfastate_t *create_newstate_common(const re_node_set *nodes, unsigned int hash) noexcept {
  re_dfastate_t *state = re_calloc<re_dfastate_t>(1);
  if (state == nullptr) return nullptr;
  if (re_node_set_init_copy(&state->nodes, nodes) != REG_NOERROR) {
    re_free(state);
    return nullptr;
  }
  state->entrance_nodes = &state->nodes;
  state->trtable = nullptr;
  state->link.hash = hash;
  state->link.kind = STATE_PERSTART;
  return state;
}

reg_errcode_t register_state(re_dfa_cache_t *cache, re_dfastate_t *newstate,
                             unsigned int hash) noexcept {
  newstate->link.hash = hash;
  return state_table_insert(cache, &newstate->link, dfa_detail::state_bytes(newstate));
}

namespace dfa_detail {
namespace {

// Buckets of a new table: room for a pattern's initial states (at most
// four), so that a compiled pattern and a cache searched once cost little;
// a cache's table doubles from there as its states come (each doubling
// re-links the states once, so the growth costs a constant per state).
constexpr unsigned int kInitialBuckets = 4;
// The table doubles when it holds this many states per bucket: chains of
// two on average keep a lookup to a couple of compares.
constexpr unsigned int kStatesPerBucket = 2;

// Doubles the bucket array (charged to the cache); false when memory runs
// out, with the table as it was.
bool grow_buckets(re_dfa_cache_t *cache, re_state_table *table) noexcept {
  const unsigned int old_n = table->buckets == nullptr ? 0 : table->mask + 1;
  if (old_n > (UINT_MAX >> 1)) return false;
  const unsigned int new_n = old_n == 0 ? kInitialBuckets : old_n * 2;
  dfa_state_link **grown = re_calloc<dfa_state_link *>(new_n);
  if (grown == nullptr) return false;
  for (unsigned int i = 0; i < old_n; ++i) {
    dfa_state_link *s = table->buckets[i];
    while (s != nullptr) {
      dfa_state_link *next = s->chain;
      s->chain = grown[s->hash & (new_n - 1)];
      grown[s->hash & (new_n - 1)] = s;
      s = next;
    }
  }
  re_free(table->buckets);
  table->buckets = grown;
  table->mask = new_n - 1;
  cache_charge(cache, static_cast<size_t>(new_n - old_n) * sizeof(dfa_state_link *));
  return true;
}

}  // namespace
}  // namespace dfa_detail

reg_errcode_t state_table_insert(re_dfa_cache_t *cache, dfa_state_link *state,
                                 size_t bytes) noexcept {
  re_state_table *table = cache->table;
  if ((table->buckets == nullptr || table->nstates >= dfa_detail::kStatesPerBucket * (table->mask + 1)) &&
      !dfa_detail::grow_buckets(cache, table))
    return REG_ESPACE;
  dfa_state_link **chain = &table->buckets[state->hash & table->mask];
  state->chain = *chain;
  *chain = state;
  ++table->nstates;
  cache_charge(cache, bytes);
  return REG_NOERROR;
}

void state_table_free(re_state_table *table) noexcept {
  if (table->buckets != nullptr) {
    for (unsigned int i = 0; i <= table->mask; ++i) {
      dfa_state_link *s = table->buckets[i];
      while (s != nullptr) {
        dfa_state_link *next = s->chain;
        if (s->kind == STATE_PERSTART)
          free_state(reinterpret_cast<re_dfastate_t *>(s));
        else
          re_free(s);
        s = next;
      }
    }
  }
  re_free(table->buckets);
  table->buckets = nullptr;
  table->mask = 0;
  table->nstates = 0;
}

re_dfastate_t *create_ci_newstate(re_dfa_cache_t *cache, const re_node_set *nodes,
                                  unsigned int hash) noexcept {
  const re_dfa_t *dfa = cache->dfa;
  re_dfastate_t *state = create_newstate_common(nodes, hash);
  if (state == nullptr) return nullptr;
  state->context = 0;
  state->context_free = 1;
  for (int i = 0; i < nodes->nelem; ++i) {
    const re_token_t *node = dfa->nodes + nodes->elems[i];
    unsigned int type = node->type;
    if (type == CHARACTER && !node->constraint) continue;
    if (type == END_OF_RE)
      state->halt = 1;
    else if (type == COMPLEX_BRACKET || (type == OP_PERIOD && dfa->mb_cur_max > 1))
      state->accept_mb = 1;
    else if (type == OP_BACK_REF)
      state->has_backref = 1;
    else if (type == ANCHOR || node->constraint)
      state->has_constraint = 1;
  }
  if (register_state(cache, state, hash) != REG_NOERROR) {
    free_state(state);
    return nullptr;
  }
  return state;
}

re_dfastate_t *create_cd_newstate(re_dfa_cache_t *cache, const re_node_set *nodes,
                                  unsigned int context, unsigned int hash) noexcept {
  const re_dfa_t *dfa = cache->dfa;
  re_dfastate_t *state = create_newstate_common(nodes, hash);
  if (state == nullptr) return nullptr;
  state->context = context & 0x3ff;
  int nremoved = 0;
  for (int i = 0; i < nodes->nelem; ++i) {
    const re_token_t *node = dfa->nodes + nodes->elems[i];
    unsigned int type = node->type;
    unsigned int constraint = node->constraint;
    if (type == CHARACTER && !constraint) continue;
    if (type == END_OF_RE)
      state->halt = 1;
    else if (type == COMPLEX_BRACKET)
      state->accept_mb = 1;
    else if (type == OP_PERIOD) {
      if (dfa->mb_cur_max > 1) state->accept_mb = 1;
    } else if (type == OP_BACK_REF)
      state->has_backref = 1;
    else if (type == ANCHOR)
      constraint = (unsigned int)node->opr.ctx_type;
    if (constraint == 0) continue;
    if (state->entrance_nodes == &state->nodes) {
      // The state will drop nodes; keep the requested set for lookups.
      re_node_set *entrance = re_malloc<re_node_set>(1);
      if (entrance == nullptr) {
        free_state(state);
        return nullptr;
      }
      if (re_node_set_init_copy(entrance, nodes) != REG_NOERROR) {
        re_free(entrance);
        free_state(state);
        return nullptr;
      }
      state->entrance_nodes = entrance;
      state->has_constraint = 1;
    }
    if (prev_constraint_unmet(constraint, context)) {
      re_node_set_remove_at(&state->nodes, i - nremoved);
      ++nremoved;
    }
  }
  if (register_state(cache, state, hash) != REG_NOERROR) {
    free_state(state);
    return nullptr;
  }
  return state;
}

void free_state(re_dfastate_t *state) noexcept {
  if (state->entrance_nodes != nullptr && state->entrance_nodes != &state->nodes) {
    re_node_set_free(state->entrance_nodes);
    re_free(state->entrance_nodes);
  }
  re_node_set_free(&state->nodes);
  re_free(state->trtable);
  re_free(state);
}

re_dfa_cache_t program_cache(re_dfa_t *dfa) noexcept {
  re_dfa_cache_t view;
  memset(&view, 0, sizeof view);
  view.dfa = dfa;
  view.table = &dfa->states;
  return view;
}

// ---------------------------------------------------------------------------
// Initial states.
// ---------------------------------------------------------------------------

namespace dfa_detail {
namespace {

// Bit i set when the set holds the closing node of group i (only groups 0
// to 8 can be named by a back reference).
unsigned int closed_groups(const re_dfa_t *dfa, const re_node_set *set) noexcept {
  unsigned int mask = 0;
  for (int i = 0; i < set->nelem; ++i) {
    const re_token_t *tok = &dfa->nodes[set->elems[i]];
    if (tok->type == OP_CLOSE_SUBEXP && tok->opr.idx >= 0 && tok->opr.idx < 9)
      mask |= 1u << tok->opr.idx;
  }
  return mask;
}

// The initial states of a cache: the state for the initial node set in no
// context, and, when it holds constrained nodes, the states after a word
// character, after a newline and at the beginning of the buffer (all the
// same state otherwise).
reg_errcode_t make_initial_states(re_dfa_cache_t *cache, const re_node_set *init_nodes) noexcept {
  reg_errcode_t err = REG_NOERROR;
  cache->init_state = re_acquire_state_context(&err, cache, init_nodes, 0);
  if (cache->init_state == nullptr) return err;
  if (cache->init_state->has_constraint) {
    cache->init_state_word = re_acquire_state_context(&err, cache, init_nodes, CTX_WORD);
    if (cache->init_state_word == nullptr) return err;
    cache->init_state_nl = re_acquire_state_context(&err, cache, init_nodes, CTX_NEWLINE);
    if (cache->init_state_nl == nullptr) return err;
    cache->init_state_begbuf =
        re_acquire_state_context(&err, cache, init_nodes, CTX_NEWLINE | CTX_BEGBUF);
    if (cache->init_state_begbuf == nullptr) return err;
  } else {
    cache->init_state_word = cache->init_state_nl = cache->init_state_begbuf = cache->init_state;
  }
  return REG_NOERROR;
}

}  // namespace
}  // namespace dfa_detail

reg_errcode_t create_initial_state(re_dfa_t *dfa) noexcept {
  int first = dfa->str_tree->first;
  dfa->init_node = first;
  re_node_set init_nodes;
  reg_errcode_t err = re_node_set_init_copy(&init_nodes, &dfa->eclosures[first]);
  if (err != REG_NOERROR) return err;

  // A back reference whose group closes inside the initial set refers to a
  // group that matched the empty string: it can be passed without consuming
  // anything, so what follows it belongs to the set as well.  Repeat until
  // nothing more is added.
  if (dfa->nbackref > 0) {
    bool grown = true;
    while (grown) {
      grown = false;
      unsigned int closed = dfa_detail::closed_groups(dfa, &init_nodes);
      for (int i = 0; i < init_nodes.nelem; ++i) {
        int node_idx = init_nodes.elems[i];
        const re_token_t *tok = &dfa->nodes[node_idx];
        if (tok->type != OP_BACK_REF) continue;
        int group = tok->opr.idx - 1;
        if (group < 0 || group >= 9 || !(closed & (1u << group))) continue;
        if (dfa->edests[node_idx].nelem == 0) continue;
        int dest = dfa->edests[node_idx].elems[0];
        if (re_node_set_contains(&init_nodes, dest)) continue;
        err = re_node_set_merge(&init_nodes, &dfa->eclosures[dest]);
        if (err != REG_NOERROR) {
          re_node_set_free(&init_nodes);
          return err;
        }
        closed |= dfa_detail::closed_groups(dfa, &dfa->eclosures[dest]);
        // Elements may have been inserted before position i: go on from
        // where this node now stands, and sweep once more afterwards.
        i = re_node_set_contains(&init_nodes, node_idx) - 1;
        grown = true;
      }
    }
  }

  re_dfa_cache_t program = program_cache(dfa);
  err = dfa_detail::make_initial_states(&program, &init_nodes);
  re_node_set_free(&init_nodes);
  dfa->init_state = program.init_state;
  dfa->init_state_word = program.init_state_word;
  dfa->init_state_nl = program.init_state_nl;
  dfa->init_state_begbuf = program.init_state_begbuf;
  return err;
}

// ---------------------------------------------------------------------------
// Search-time caches.
// ---------------------------------------------------------------------------

namespace dfa_detail {
namespace {

// Frees every state of the cache and its bucket arrays, leaving the
// buckets empty; the initial states are gone too.  Everything charged to
// the cache is released.
void cache_drop_states(re_dfa_cache_t *cache) noexcept {
  for (const re_sub_cache &sub : cache->sub)
    if (sub.drop != nullptr) sub.drop(cache);
  state_table_free(cache->table);
  if (cache->pool != nullptr)
    __atomic_sub_fetch(&cache->pool->bytes, cache->bytes, __ATOMIC_RELAXED);
  cache->bytes = 0;
  cache->init_state = cache->init_state_word = nullptr;
  cache->init_state_nl = cache->init_state_begbuf = nullptr;
}

void cache_free(re_dfa_cache_t *cache) noexcept {
  cache_drop_states(cache);
  for (const re_sub_cache &sub : cache->sub)
    if (sub.release != nullptr) sub.release(cache);
  if (cache->pool != nullptr) __atomic_sub_fetch(&cache->pool->live, 1, __ATOMIC_RELAXED);
  re_free(cache);
}

// A cache whose initial states are all there (a clear that ran out of
// memory may have left them incomplete).
bool cache_complete(const re_dfa_cache_t *cache) noexcept {
  if (cache->dfa->init_state == nullptr) return true;
  return cache->init_state != nullptr && cache->init_state_word != nullptr &&
         cache->init_state_nl != nullptr && cache->init_state_begbuf != nullptr;
}

// The cache's own initial states, from the pattern's initial node set.
reg_errcode_t cache_make_initial_states(re_dfa_cache_t *cache) noexcept {
  const re_dfastate_t *program_init = cache->dfa->init_state;
  if (program_init == nullptr) return REG_NOERROR;
  return make_initial_states(cache, program_init->entrance_nodes);
}

// The pool slot a thread tries first: threads that search at the same time
// mostly have different home slots, so they take and return their caches
// without touching a common cache line (slots are padded apart).
int home_slot() noexcept {
  uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(
      reinterpret_cast<void *>(pthread_self())));
  id ^= id >> 29;
  id *= 0xbf58476d1ce4e5b9ULL;
  id ^= id >> 32;
  return static_cast<int>(id % kCacheSlots);
}

// The pool's slots, made and published by the first search that wants
// them and finds none (a search that loses the race frees its block and
// takes the winner's); null when memory runs out.
re_cache_slots *pool_slots(re_cache_pool *pool) noexcept {
  re_cache_slots *slots = __atomic_load_n(&pool->slots, __ATOMIC_ACQUIRE);
  if (slots != nullptr) return slots;
  re_cache_slots *made = re_calloc<re_cache_slots>(1);
  if (made == nullptr) return nullptr;
  if (__atomic_compare_exchange_n(&pool->slots, &slots, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return made;
  re_free(made);
  return slots;
}

// Takes the idle cache out of one place of the pool (a slot, or `first`);
// null when there is none.  A relaxed look first, so that threads that
// find a place empty do not write its cache line.
re_dfa_cache_t *take_from(re_dfa_cache_t **place) noexcept {
  if (__atomic_load_n(place, __ATOMIC_RELAXED) == nullptr) return nullptr;
  return __atomic_exchange_n(place, nullptr, __ATOMIC_ACQUIRE);
}

// An idle cache of the pool, taken for a search, or null: the thread's
// home slot and then the others when the pool has slots, then `first`.
re_dfa_cache_t *pool_take(re_cache_pool *pool) noexcept {
  re_cache_slots *slots = __atomic_load_n(&pool->slots, __ATOMIC_ACQUIRE);
  if (slots != nullptr) {
    const int home = home_slot();
    for (int k = 0; k < kCacheSlots; ++k)
      if (re_dfa_cache_t *cache = take_from(&slots->slot[(home + k) % kCacheSlots].cache))
        return cache;
  }
  return take_from(&pool->first);
}

// Leaves an idle cache in the pool: a free slot, the home slot first, when
// the pool has slots, else `first`.  False when every place is taken.
bool pool_put(re_cache_pool *pool, re_dfa_cache_t *cache) noexcept {
  re_cache_slots *slots = __atomic_load_n(&pool->slots, __ATOMIC_ACQUIRE);
  if (slots != nullptr) {
    const int home = home_slot();
    for (int k = 0; k < kCacheSlots; ++k) {
      re_dfa_cache_t *expected = nullptr;
      if (__atomic_compare_exchange_n(&slots->slot[(home + k) % kCacheSlots].cache, &expected,
                                      cache, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return true;
    }
  }
  re_dfa_cache_t *expected = nullptr;
  return __atomic_compare_exchange_n(&pool->first, &expected, cache, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED);
}

// Frees idle caches of the pool while its caches together exceed the
// budget.
void pool_trim(re_cache_pool *pool) noexcept {
  const size_t budget = __atomic_load_n(&pool->budget, __ATOMIC_RELAXED);
  re_cache_slots *slots = __atomic_load_n(&pool->slots, __ATOMIC_ACQUIRE);
  for (int k = -1; k < (slots != nullptr ? kCacheSlots : 0); ++k) {
    if (__atomic_load_n(&pool->bytes, __ATOMIC_RELAXED) <= budget) return;
    if (re_dfa_cache_t *idle = take_from(k < 0 ? &pool->first : &slots->slot[k].cache))
      cache_free(idle);
  }
}

}  // namespace
}  // namespace dfa_detail

reg_errcode_t cache_reset(re_dfa_cache_t *cache) noexcept {
  dfa_detail::cache_drop_states(cache);
  if (cache->pool != nullptr) dfa_detail::pool_trim(cache->pool);
  cache->over_budget = false;
  if (cache->pool != nullptr) __atomic_add_fetch(&cache->pool->resets, 1, __ATOMIC_RELAXED);
  return dfa_detail::cache_make_initial_states(cache);
}

re_dfa_cache_t *cache_checkout(const regex_t *preg) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  // The pool is the one part of the pattern that searches change; it
  // synchronises itself.
  re_cache_pool *pool = const_cast<re_cache_pool *>(&dfa->caches);
  const re_ctype_identity ctype =
      dfa->mb_cur_max > 1 ? ctype_identity_now() : re_ctype_identity{};
  if (re_dfa_cache_t *cache = dfa_detail::pool_take(pool)) {
    if (cache->newline_anchor != (preg->newline_anchor != 0) || !same_ctype(cache->ctype, ctype)) {
      // Made for the other meaning of a newline, or in another locale:
      // nothing in it holds now.
      dfa_detail::cache_drop_states(cache);
      if (dfa_detail::cache_make_initial_states(cache) != REG_NOERROR) {
        dfa_detail::cache_free(cache);
        return nullptr;
      }
      cache->newline_anchor = preg->newline_anchor != 0;
      cache->ctype = ctype;
    }
    return cache;
  }
  // A new cache.  One made while another lives (searches at the same time)
  // will want a place of its own when it is given back: the pool's slots.
  // Two searches that both find none alive make no slots, and the second
  // cache given back is freed.
  if (__atomic_load_n(&pool->live, __ATOMIC_RELAXED) > 0 && dfa_detail::pool_slots(pool) == nullptr)
    return nullptr;
  re_dfa_cache_t *cache = re_calloc<re_dfa_cache_t>(1);
  if (cache == nullptr) return nullptr;
  cache->dfa = dfa;
  cache->pool = pool;
  __atomic_add_fetch(&pool->live, 1, __ATOMIC_RELAXED);
  cache->newline_anchor = preg->newline_anchor != 0;
  cache->ctype = ctype;
  cache->table = &cache->own_table;
  if (dfa_detail::cache_make_initial_states(cache) != REG_NOERROR) {
    dfa_detail::cache_free(cache);
    return nullptr;
  }
  return cache;
}

void cache_checkin(const regex_t *preg, re_dfa_cache_t *cache) noexcept {
  if (cache == nullptr) return;
  if (!dfa_detail::cache_complete(cache)) {
    // A clear that ran out of memory: no later search may take it.
    dfa_detail::cache_free(cache);
    return;
  }
  re_cache_pool *pool = const_cast<re_cache_pool *>(&dfa_of(preg)->caches);
  const size_t budget = __atomic_load_n(&pool->budget, __ATOMIC_RELAXED);
  if (cache->over_budget || __atomic_load_n(&pool->bytes, __ATOMIC_RELAXED) > budget) {
    // Idle caches hold memory no search uses: they go first; this one is
    // cleared only when that is not enough.
    dfa_detail::pool_trim(pool);
    if (__atomic_load_n(&pool->bytes, __ATOMIC_RELAXED) > budget &&
        cache_reset(cache) != REG_NOERROR) {
      dfa_detail::cache_free(cache);
      return;
    }
    cache->over_budget = false;
  }
  if (!dfa_detail::pool_put(pool, cache)) dfa_detail::cache_free(cache);
}

void cache_pool_free(re_dfa_t *dfa) noexcept {
  re_cache_pool *pool = &dfa->caches;
  if (pool->first != nullptr) dfa_detail::cache_free(pool->first);
  pool->first = nullptr;
  re_cache_slots *slots = pool->slots;
  if (slots == nullptr) return;
  for (int k = 0; k < kCacheSlots; ++k) {
    re_dfa_cache_t *cache = slots->slot[k].cache;
    slots->slot[k].cache = nullptr;
    if (cache != nullptr) dfa_detail::cache_free(cache);
  }
  re_free(slots);
  pool->slots = nullptr;
}

// ---------------------------------------------------------------------------
// Halt tests.
// ---------------------------------------------------------------------------

int check_halt_node_context(const re_dfa_t *dfa, int node, unsigned int context) noexcept {
  const re_token_t &tok = dfa->nodes[node];
  if (tok.type != END_OF_RE) return 0;
  if (tok.constraint == 0) return 1;
  return next_constraint_unmet(tok.constraint, context) ? 0 : 1;
}

}  // namespace posre

// ---------------------------------------------------------------------------
// The cache budget (posre.h).
// ---------------------------------------------------------------------------

extern "C" int posre_set_cache_budget(regex_t *preg, size_t bytes) {
  posre::re_dfa_t *dfa = posre::dfa_of(preg);
  if (dfa == nullptr) return REG_BADPAT;
  __atomic_store_n(&dfa->caches.budget, bytes, __ATOMIC_RELAXED);
  return 0;
}

extern "C" int posre_cache_stats(const regex_t *preg, struct posre_cache_stats *stats) {
  const posre::re_dfa_t *dfa = posre::dfa_of(preg);
  if (dfa == nullptr) return REG_BADPAT;
  stats->budget = __atomic_load_n(&dfa->caches.budget, __ATOMIC_RELAXED);
  stats->bytes = __atomic_load_n(&dfa->caches.bytes, __ATOMIC_RELAXED);
  stats->resets = __atomic_load_n(&dfa->caches.resets, __ATOMIC_RELAXED);
  stats->handovers = __atomic_load_n(&dfa->caches.handovers, __ATOMIC_RELAXED);
  stats->restarts = __atomic_load_n(&dfa->caches.restarts, __ATOMIC_RELAXED);
  return 0;
}
