// The forward pass of the per-start engine from one start position, and
// the match context it runs in.  check_matching takes the initial state
// for the context before the start from the search's DFA cache and steps
// the DFA (perstart/step.cpp) one byte at a time, remembering the last
// accepting position; it stops at the first one unless the longest match
// is asked for.  Where the search keeps no state log, an over-budget cache
// is cleared after a step and the current state made again in it.  The
// search driver (meta/search.cpp) calls it from each candidate start.
//
// Cost: one step per subject byte from the start to where no state is
// left (or to the first match).
//
// Tested by tests/search_test.cpp and tests/search_alloc_test.cpp.

#include "perstart/perstart.h"

#include <assert.h>
#include <limits.h>

#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// Match context.
// ---------------------------------------------------------------------------

reg_errcode_t match_ctx_init(re_match_context_t *mctx, int eflags, re_string_t *input,
                             int n) noexcept {
  mctx->eflags = eflags;
  mctx->input = input;
  mctx->match_last = -1;
  if (n > 0) {
    mctx->bkref_ents = re_malloc<re_backref_cache_entry>(n);
    if (mctx->bkref_ents == nullptr) return REG_ESPACE;
    mctx->sub_tops = re_malloc<re_sub_match_top_t *>(n);
    if (mctx->sub_tops == nullptr) return REG_ESPACE;
  } else {
    mctx->bkref_ents = nullptr;
    mctx->sub_tops = nullptr;
    n = 0;
  }
  mctx->nbkref_ents = 0;
  mctx->abkref_ents = n;
  mctx->max_mb_elem_len = 1;
  mctx->nsub_tops = 0;
  mctx->asub_tops = n;
  return REG_NOERROR;
}

// Drops the records of a failed attempt; the arrays keep their capacity.
void match_ctx_clean(re_match_context_t *mctx) noexcept {
  match_ctx_free_subtops(mctx);
  mctx->nsub_tops = 0;
  mctx->nbkref_ents = 0;
}

void match_ctx_free(re_match_context_t *mctx) noexcept {
  match_ctx_free_subtops(mctx);
  mctx->nsub_tops = 0;
  re_free(mctx->sub_tops);
  mctx->sub_tops = nullptr;
  mctx->asub_tops = 0;
  re_free(mctx->bkref_ents);
  mctx->bkref_ents = nullptr;
  mctx->nbkref_ents = 0;
  mctx->abkref_ents = 0;
}

// ---------------------------------------------------------------------------
// Buffer extension.
// ---------------------------------------------------------------------------

reg_errcode_t extend_buffers(re_match_context_t *mctx) noexcept {
  re_string_t *pstr = mctx->input;
  // Doubling must keep bufs_len + 1 (the state log size) within int.
  if (pstr->bufs_len >= INT_MAX - 1) return REG_ESPACE;
  long long wanted = 2LL * (pstr->bufs_len > 0 ? pstr->bufs_len : 1);
  int new_len = wanted > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(wanted);
  reg_errcode_t err = re_string_realloc_buffers(pstr, new_len);
  if (err != REG_NOERROR) return err;
  if (mctx->state_log != nullptr) {
    re_dfastate_t **log =
        re_realloc<re_dfastate_t *>(mctx->state_log, static_cast<size_t>(pstr->bufs_len) + 1);
    if (log == nullptr) return REG_ESPACE;
    mctx->state_log = log;
  }
  // Refill the new part with the conversion the buffer needs.
  return string_build_window(pstr);
}

// ---------------------------------------------------------------------------
// One match attempt.
// ---------------------------------------------------------------------------

namespace match_detail {
namespace {

// The initial state for the context before window index `idx`; null with
// *err set on failure.
static re_dfastate_t *acquire_init_state_context(reg_errcode_t *err, const regex_t *preg,
                                                 const re_match_context_t *mctx,
                                                 int idx) noexcept {
  re_dfa_cache_t *cache = mctx->cache;
  *err = REG_NOERROR;
  if (!cache->init_state->has_constraint) return cache->init_state;
  unsigned int context = re_string_context_at(mctx->input, idx - 1, mctx->eflags, preg);
  if (context & CTX_WORD) return cache->init_state_word;
  if (context == 0) return cache->init_state;
  if ((context & (CTX_NEWLINE | CTX_BEGBUF)) == (CTX_NEWLINE | CTX_BEGBUF))
    return cache->init_state_begbuf;
  if (context & CTX_NEWLINE) return cache->init_state_nl;
  if (context & CTX_BEGBUF) {
    // Start of the subject under REG_NOTBOL: no prepared state for that.
    re_dfastate_t *state =
        re_acquire_state_context(err, cache, cache->init_state->entrance_nodes, context);
    if (state == nullptr && *err == REG_NOERROR) *err = REG_ESPACE;
    return state;
  }
  return cache->init_state;
}

// Clears an over-budget cache while `state` is the only state of it in
// use, and returns the equal state made again in the cleared cache (null
// with *err set when memory runs out).
static re_dfastate_t *cache_remake_state(reg_errcode_t *err, re_dfa_cache_t *cache,
                                         const re_dfastate_t *state) noexcept {
  re_node_set nodes;
  *err = re_node_set_init_copy(&nodes, state->entrance_nodes);
  const unsigned int context = state->context;
  if (*err == REG_NOERROR) *err = cache_reset(cache);
  re_dfastate_t *remade = nullptr;
  if (*err == REG_NOERROR) {
    remade = re_acquire_state_context(err, cache, &nodes, context);
    if (remade == nullptr && *err == REG_NOERROR) *err = REG_ESPACE;
  }
  re_node_set_free(&nodes);
  return remade;
}

}  // namespace
}  // namespace match_detail

// Runs the DFA from the current window start.  Result: the window index one
// past the end of the match (the longest one when fl_longest_match is set,
// else the first accepting position), -1 without a match, -2 on failure.
int check_matching(const regex_t *preg, re_match_context_t *mctx,
                   int fl_longest_match) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  re_string_t *input = mctx->input;
  reg_errcode_t err;
  int match_last = -1;
  int cur_str_idx = re_string_cur_idx(input);

  re_dfastate_t *cur_state =
      match_detail::acquire_init_state_context(&err, preg, mctx, cur_str_idx);
  if (cur_state == nullptr) return -2;

  if (mctx->state_log != nullptr) {
    mctx->state_log[cur_str_idx] = cur_state;
    if (dfa->nbackref > 0) {
      err = check_subexp_matching_top(dfa, mctx, &cur_state->nodes, 0);
      if (err != REG_NOERROR) return -2;
      if (cur_state->has_backref) {
        err = transit_state_bkref(preg, &cur_state->nodes, mctx);
        if (err != REG_NOERROR) return -2;
        // Empty back-references may have added nodes at this position.
        if (mctx->state_log[cur_str_idx] != nullptr) cur_state = mctx->state_log[cur_str_idx];
      }
    }
  }

  if (cur_state->halt) {
    if (!cur_state->has_constraint ||
        check_halt_state_context(preg, cur_state, mctx, cur_str_idx)) {
      if (!fl_longest_match) return cur_str_idx;
      match_last = cur_str_idx;
    }
  }

  // While stepping without a state: the logged position that will supply
  // one again (found once per gap, not at every byte).
  int recover_idx = -1;
  while (!re_string_eoi(input)) {
    cur_state = transit_state(&err, preg, mctx, cur_state);
    cur_str_idx = re_string_cur_idx(input);
    if (cur_state != nullptr && mctx->cache->over_budget && mctx->state_log == nullptr) {
      // The current state is the only one in use: clear the cache and make
      // it again there.
      cur_state = match_detail::cache_remake_state(&err, mctx->cache, cur_state);
      if (cur_state == nullptr) return -2;
    }
    if (cur_state == nullptr) {
      if (err != REG_NOERROR) return -2;
      if (mctx->state_log == nullptr) break;
      if (recover_idx <= cur_str_idx) {
        recover_idx = -1;
        for (int i = cur_str_idx + 1; i <= mctx->state_log_top; ++i) {
          if (mctx->state_log[i] != nullptr) {
            recover_idx = i;
            break;
          }
        }
        if (recover_idx < 0) break;
      }
      continue;
    }
    if (cur_state->halt) {
      if (!cur_state->has_constraint ||
          check_halt_state_context(preg, cur_state, mctx, cur_str_idx)) {
        match_last = cur_str_idx;
        if (!fl_longest_match) break;
      }
    }
  }
  return match_last;
}

}  // namespace posre
