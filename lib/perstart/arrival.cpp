// Arrival walks: re-simulations of the NFA from a candidate group start,
// cut at the group's boundary, that confirm whether a candidate end (or a
// back-reference node) is reachable.  Walks keep their states in paths
// owned by the candidate records and resume where they stopped, so asking
// about ever later positions costs one walk overall; a path that has
// stalled for longer than any step can bridge is known to reach no further.
//
// Cost: linear in the positions a path covers, times the closure work of
// each step; charged to the back-reference work budget of the search.
//
// Tested by tests/backref_test.cpp and tests/bkref_alloc_test.cpp.

#include "perstart/bkref.h"


#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// Arrival walks.
// ---------------------------------------------------------------------------

namespace arrival_detail {
namespace {

// Grows a path so that position idx has a slot; new slots are null.  The
// array grows geometrically and is charged to the search's work bound.
reg_errcode_t bkref_path_reach(const re_dfa_t *dfa, re_match_context_t *mctx,
                               state_array_t *path, int idx) noexcept {
  long long want = static_cast<long long>(idx) - path->base + 1;
  if (want <= path->alloc) return REG_NOERROR;
  const long long nalloc = grown_capacity(path->alloc, want, 8);
  if (nalloc < 0 || !bkref_charge(dfa, mctx, (nalloc - path->alloc) / 4)) return REG_ESPACE;
  return grow_to(path->array, path->alloc, nalloc, 8, true) ? REG_NOERROR : REG_ESPACE;
}

inline reg_errcode_t bkref_path_set(const re_dfa_t *dfa, re_match_context_t *mctx,
                                    state_array_t *path, int idx, re_dfastate_t *state) noexcept {
  if (state == nullptr && bkref_path_get(path, idx) == nullptr) return REG_NOERROR;
  reg_errcode_t err = bkref_path_reach(dfa, mctx, path, idx);
  if (err != REG_NOERROR) return err;
  path->array[idx - path->base] = state;
  return REG_NOERROR;
}

// Adds `node` to the path's state at `idx` (the state of that position
// united with the node), unless it is already there.
inline reg_errcode_t bkref_path_add_node(const re_dfa_t *dfa, re_match_context_t *mctx,
                                         state_array_t *path, int idx, int node) noexcept {
  re_dfastate_t *st = bkref_path_get(path, idx);
  if (bkref_state_contains(st, node)) return REG_NOERROR;
  re_node_set nodes;
  reg_errcode_t err;
  if (st != nullptr) {
    err = re_node_set_init_copy(&nodes, &st->nodes);
    if (err == REG_NOERROR && re_node_set_insert(&nodes, node) < 0) err = REG_ESPACE;
  } else {
    err = re_node_set_init_1(&nodes, node);
  }
  if (err != REG_NOERROR) {
    re_node_set_free(&nodes);
    return err;
  }
  re_dfastate_t *ns = re_acquire_state(&err, mctx->cache, &nodes);
  re_node_set_free(&nodes);
  if (ns == nullptr && err != REG_NOERROR) return err;
  return bkref_path_set(dfa, mctx, path, idx, ns);
}

reg_errcode_t check_arrival_expand_ecl_sub(const re_dfa_t *dfa, re_node_set *dst_nodes,
                                           int target, int ex_subexp, int type) noexcept {
  // Depth-first over the epsilon edges; the second destination of a fork
  // waits on an explicit stack while the first is followed.
  bkref_stack<int, 16> pending;
  if (!pending.push(target)) return REG_ESPACE;
  while (!pending.empty()) {
    int cur = pending.top();
    pending.pop();
    for (;;) {
      if (re_node_set_contains(dst_nodes, cur)) break;
      const re_token_t *tok = &dfa->nodes[cur];
      if (static_cast<int>(tok->type) == type && tok->opr.idx == ex_subexp) {
        if (type == OP_CLOSE_SUBEXP && re_node_set_insert(dst_nodes, cur) < 0) return REG_ESPACE;
        break;
      }
      if (re_node_set_insert(dst_nodes, cur) < 0) return REG_ESPACE;
      // A back-reference's destination is an epsilon move only where the
      // cache holds an empty match for it; expand_bkref_cache adds it then.
      if (!IS_EPSILON_NODE(tok->type)) break;
      const re_node_set *edests = &dfa->edests[cur];
      if (edests->nelem == 0) break;
      if (edests->nelem == 2 && !pending.push(edests->elems[1])) return REG_ESPACE;
      cur = edests->elems[0];
    }
  }
  return REG_NOERROR;
}

reg_errcode_t check_arrival_expand_ecl(const re_dfa_t *dfa, re_node_set *cur_nodes,
                                       int ex_subexp, int type) noexcept {
  re_node_set new_nodes;
  reg_errcode_t err = re_node_set_alloc(&new_nodes, cur_nodes->nelem);
  if (err != REG_NOERROR) {
    re_node_set_free(&new_nodes);
    return err;
  }
  for (int i = 0; i < cur_nodes->nelem; ++i) {
    int node = cur_nodes->elems[i];
    const re_node_set *eclosure = &dfa->eclosures[node];
    if (find_subexp_node(dfa, eclosure, ex_subexp, type) == -1)
      err = re_node_set_merge(&new_nodes, eclosure);
    else
      err = check_arrival_expand_ecl_sub(dfa, &new_nodes, node, ex_subexp, type);
    if (err != REG_NOERROR) {
      re_node_set_free(&new_nodes);
      return err;
    }
  }
  re_node_set_free(cur_nodes);
  *cur_nodes = new_nodes;
  return REG_NOERROR;
}

// Applies the cache entries that begin at cur_str to a walk over path.
reg_errcode_t expand_bkref_cache(const regex_t *preg, re_match_context_t *mctx,
                                 re_node_set *cur_nodes, int cur_str, int subexp_num, int type,
                                 state_array_t *path) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  int cache_idx_start = search_cur_bkref_entry(mctx, cur_str);
  // Entries of one node come in runs; its membership is looked up once a run.
  int known_node = -1;
  bool known_in = false;
  // An entry of empty text adds nodes that may be back-references with
  // entries of their own: the scan is repeated until a pass adds nothing.
  // Every repeated pass follows one that added a node, so the passes end
  // (at most one per node of the pattern).
  bool grown = false;
  for (int cache_idx = cache_idx_start;; ++cache_idx) {
    if (cache_idx >= mctx->nbkref_ents || mctx->bkref_ents[cache_idx].str_idx > cur_str) {
      if (!grown) break;
      grown = false;
      cache_idx = cache_idx_start - 1;
      known_node = -1;
      continue;
    }
    const re_backref_cache_entry *ent = &mctx->bkref_ents[cache_idx];
    if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
    if (ent->node != known_node) {
      known_node = ent->node;
      known_in = re_node_set_contains(cur_nodes, known_node) != 0;
    }
    if (!known_in) continue;
    int to_idx = cur_str + ent->subexp_to - ent->subexp_from;
    if (to_idx == cur_str) {
      // Empty text: the back-reference is an epsilon move.
      const re_node_set *edests = &dfa->edests[ent->node];
      if (edests->nelem == 0) continue;
      int next_node = edests->elems[0];
      if (re_node_set_contains(cur_nodes, next_node)) continue;
      if (!bkref_charge(dfa, mctx, 1 + cur_nodes->nelem / 8)) return REG_ESPACE;
      re_node_set new_dests;
      const int before = cur_nodes->nelem;
      reg_errcode_t err = re_node_set_init_1(&new_dests, next_node);
      if (err == REG_NOERROR) err = check_arrival_expand_ecl(dfa, &new_dests, subexp_num, type);
      if (err == REG_NOERROR) err = re_node_set_merge(cur_nodes, &new_dests);
      re_node_set_free(&new_dests);
      if (err != REG_NOERROR) return err;
      // The bounded closure drops the follower when it is the boundary
      // (the group's open node, for a walk from its end): then nothing was
      // added, and scanning again would find the same entry forever.
      if (cur_nodes->nelem > before) {
        grown = true;
        known_node = -1;
      }
    } else {
      int next_node = dfa->nexts[ent->node];
      if (next_node < 0) continue;
      reg_errcode_t err = bkref_path_add_node(dfa, mctx, path, to_idx, next_node);
      if (err != REG_NOERROR) return err;
    }
  }
  return REG_NOERROR;
}

// One step of a walk: the followers of the nodes of cur_nodes that consume
// the text at str_idx.  A node that consumes a multi-byte character puts its
// follower at the character's end only (logged ahead in the path); the
// position inside the character gets nothing, as in the forward pass.
reg_errcode_t check_arrival_add_next_nodes(const regex_t *preg, const re_dfa_t *dfa,
                                           re_match_context_t *mctx, int str_idx,
                                           const re_node_set *cur_nodes,
                                           re_node_set *next_nodes,
                                           state_array_t *path) noexcept {
  for (int i = 0; i < cur_nodes->nelem; ++i) {
    int cur_node = cur_nodes->elems[i];
    const re_token_t *tok = &dfa->nodes[cur_node];
    if (IS_EPSILON_NODE(tok->type)) continue;
    int next = dfa->nexts[cur_node];
    if (next < 0) continue;
    int naccepted = 0;
    if (bkref_is_mb_node_type(tok->type)) {
      naccepted = check_node_accept_bytes(preg, cur_node, mctx->input, str_idx);
      if (naccepted > 1) {
        reg_errcode_t err = bkref_path_add_node(dfa, mctx, path, str_idx + naccepted, next);
        if (err != REG_NOERROR) return err;
        continue;
      }
    }
    if (naccepted == 1 || (naccepted == 0 && check_node_accept(preg, tok, mctx, str_idx))) {
      if (re_node_set_insert(next_nodes, next) < 0) return REG_ESPACE;
    }
  }
  return REG_NOERROR;
}

}  // namespace
}  // namespace arrival_detail

// Can last_node be active at last_str on a walk that starts with top_node
// alone at top_str and never passes the group boundary named by type?  The
// walk's states are kept in path, indexed from the walk's start, and a
// later walk over the same path resumes where this one stopped.
reg_errcode_t check_arrival(const regex_t *preg, re_match_context_t *mctx, state_array_t *path,
                            int top_node, int top_str, int last_node, int last_str,
                            int type) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  int subexp_num = dfa->nodes[top_node].opr.idx;
  int ahead = bkref_walk_reach(dfa, mctx);
  if (path->next_idx == 0) path->base = top_str;
  if (bkref_path_stalled(dfa, mctx, path) && last_str > path->next_idx) return REG_NOMATCH;

  int str_idx = path->next_idx ? path->next_idx : top_str;
  re_node_set next_nodes;
  re_node_set_init_empty(&next_nodes);
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *cur_state = nullptr;
  unsigned int context = re_string_context_at(mctx->input, str_idx - 1, mctx->eflags, preg);

  if (str_idx == top_str) {
    err = re_node_set_init_1(&next_nodes, top_node);
    if (err == REG_NOERROR)
      err = arrival_detail::check_arrival_expand_ecl(dfa, &next_nodes, subexp_num, type);
    if (err == REG_NOERROR && next_nodes.nelem > 0)
      err = arrival_detail::expand_bkref_cache(preg, mctx, &next_nodes, str_idx, subexp_num, type,
                                               path);
    if (err == REG_NOERROR) {
      cur_state = re_acquire_state_context(&err, mctx->cache, &next_nodes, context);
      if (cur_state != nullptr || err == REG_NOERROR)
        err = arrival_detail::bkref_path_set(dfa, mctx, path, str_idx, cur_state);
    }
  } else {
    // Resuming: only the state where the last walk stopped is rebuilt, to
    // take in cache entries added since.
    cur_state = bkref_path_get(path, str_idx);
    if (cur_state != nullptr && cur_state->has_backref) {
      err = re_node_set_init_copy(&next_nodes, &cur_state->nodes);
      if (err == REG_NOERROR && next_nodes.nelem > 0)
        err = arrival_detail::expand_bkref_cache(preg, mctx, &next_nodes, str_idx, subexp_num, type,
                                 path);
      if (err == REG_NOERROR) {
        cur_state = re_acquire_state_context(&err, mctx->cache, &next_nodes, context);
        if (cur_state != nullptr || err == REG_NOERROR)
          err = arrival_detail::bkref_path_set(dfa, mctx, path, str_idx, cur_state);
      }
    }
  }

  // Positions without a state count on from where the last walk stopped.
  int null_cnt = path->next_idx != 0 && cur_state == nullptr ? path->null_run : 0;
  while (err == REG_NOERROR && str_idx < last_str && null_cnt <= ahead) {
    if (!bkref_charge(dfa, mctx, 1)) {
      err = REG_ESPACE;
      break;
    }
    re_node_set_empty(&next_nodes);
    re_dfastate_t *ahead_state = bkref_path_get(path, str_idx + 1);
    if (ahead_state != nullptr) {
      err = re_node_set_merge(&next_nodes, &ahead_state->nodes);
      if (err != REG_NOERROR) break;
    }
    if (cur_state != nullptr) {
      err = arrival_detail::check_arrival_add_next_nodes(preg, dfa, mctx, str_idx,
                                                         &cur_state->nodes, &next_nodes, path);
      if (err != REG_NOERROR) break;
    }
    ++str_idx;
    if (next_nodes.nelem > 0) {
      err = arrival_detail::check_arrival_expand_ecl(dfa, &next_nodes, subexp_num, type);
      if (err != REG_NOERROR) break;
      err = arrival_detail::expand_bkref_cache(preg, mctx, &next_nodes, str_idx, subexp_num, type,
                                               path);
      if (err != REG_NOERROR) break;
    }
    context = re_string_context_at(mctx->input, str_idx - 1, mctx->eflags, preg);
    cur_state = re_acquire_state_context(&err, mctx->cache, &next_nodes, context);
    if (cur_state == nullptr && err != REG_NOERROR) break;
    err = arrival_detail::bkref_path_set(dfa, mctx, path, str_idx, cur_state);
    null_cnt = cur_state == nullptr ? null_cnt + 1 : 0;
  }
  re_node_set_free(&next_nodes);
  if (err != REG_NOERROR) return err;

  path->next_idx = str_idx;
  path->null_run = null_cnt;
  if (bkref_state_contains(bkref_path_get(path, last_str), last_node)) return REG_NOERROR;
  return REG_NOMATCH;
}

}  // namespace posre
