// Back-reference resolution in the forward pass, and the cache of
// back-reference matches with the candidate records it is built from.
// Every place where a referenced group may open is recorded as a candidate
// start; at a back-reference node the candidate starts are paired with
// candidate ends (confirmed by an arrival walk, perstart/arrival.cpp), the
// repeated text is compared byte by byte, and every usable pair becomes a
// cache entry whose follower state is logged where the repeated text ends.
// A start whose walks have all stalled is retired.
//
// Cost: quadratic in the subject length in the worst case (each
// back-reference position may compare text against every earlier candidate
// end), and the cache may hold one entry per (position, start, end).  The
// work of one search is therefore bounded (the pattern's work budget, plus
// an allowance linear in the subject): past it the search ends with
// REG_ESPACE, which the entry points report as a refusal.  Pathological
// patterns (nested stars around referenced groups over long runs of one
// character) end there rather than in an answer.  Nothing recurses on the
// machine stack.
//
// Tested by tests/backref_test.cpp and tests/bkref_alloc_test.cpp.

#include "perstart/bkref.h"

#include <limits.h>

#include <algorithm>

namespace posre {

namespace backref_detail {
namespace {

// Makes window bytes [0, end) of the subject readable for a text
// comparison.  REG_NOMATCH when the subject (up to its stop) is shorter than
// end: text that would run past it cannot match.  The buffer may move, so
// callers re-read mbs afterwards.
reg_errcode_t bkref_input_reach(re_match_context_t *mctx, long long end) noexcept {
  re_string_t *in = mctx->input;
  while (end > in->valid_len && in->valid_len < in->len) {
    int old_valid = in->valid_len;
    int old_bufs = in->bufs_len;
    reg_errcode_t err = extend_buffers(mctx);
    if (err != REG_NOERROR) return err;
    if (in->valid_len == old_valid && (in->bufs_len == old_bufs || in->bufs_len > in->len))
      break;  // nothing more can be built
  }
  if (end > in->valid_len || end > in->stop) return REG_NOMATCH;
  return REG_NOERROR;
}

}  // namespace
}  // namespace backref_detail

// ---------------------------------------------------------------------------
// Cache of back-reference matches and the candidate records.
// ---------------------------------------------------------------------------

reg_errcode_t match_ctx_add_entry(re_match_context_t *mctx, int node, int str_idx, int from,
                                  int to) noexcept {
  if (!grow_to(mctx->bkref_ents, mctx->abkref_ents, mctx->nbkref_ents + 1LL, 2, true))
    return REG_ESPACE;
  re_backref_cache_entry *ent = &mctx->bkref_ents[mctx->nbkref_ents++];
  ent->node = node;
  ent->str_idx = str_idx;
  ent->subexp_from = from;
  ent->subexp_to = to;
  ent->flag = 0;
  if (mctx->max_mb_elem_len < to - from) mctx->max_mb_elem_len = to - from;
  return REG_NOERROR;
}

int search_cur_bkref_entry(const re_match_context_t *mctx, int str_idx) noexcept {
  int left = 0;
  int right = mctx->nbkref_ents;
  while (left < right) {
    int mid = left + (right - left) / 2;
    if (mctx->bkref_ents[mid].str_idx < str_idx)
      left = mid + 1;
    else
      right = mid;
  }
  return left;
}

void match_ctx_clear_flag(re_match_context_t *mctx) noexcept {
  for (int i = 0; i < mctx->nbkref_ents; ++i) mctx->bkref_ents[i].flag = 0;
}

reg_errcode_t match_ctx_add_subtop(re_match_context_t *mctx, int node, int str_idx) noexcept {
  if (!grow_to(mctx->sub_tops, mctx->asub_tops, mctx->nsub_tops + 1LL, 2)) return REG_ESPACE;
  re_sub_match_top_t *top = re_calloc<re_sub_match_top_t>(1);
  if (top == nullptr) return REG_ESPACE;
  top->node = node;
  top->str_idx = str_idx;
  mctx->sub_tops[mctx->nsub_tops++] = top;
  return REG_NOERROR;
}

re_sub_match_last_t *match_ctx_add_sublast(re_sub_match_top_t *subtop, int node,
                                           int str_idx) noexcept {
  if (subtop->nlasts == subtop->alasts) {
    if (subtop->alasts > (INT32_MAX - 1) / 2) return nullptr;
    int nalloc = subtop->alasts * 2 + 1;
    re_sub_match_last_t **p = re_realloc<re_sub_match_last_t *>(subtop->lasts, nalloc);
    if (p == nullptr) return nullptr;
    subtop->lasts = p;
    subtop->alasts = nalloc;
  }
  re_sub_match_last_t *last = re_calloc<re_sub_match_last_t>(1);
  if (last == nullptr) return nullptr;
  last->node = node;
  last->str_idx = str_idx;
  subtop->lasts[subtop->nlasts++] = last;
  return last;
}

void match_ctx_free_subtops(re_match_context_t *mctx) noexcept {
  for (int i = 0; i < mctx->nsub_tops; ++i) {
    re_sub_match_top_t *top = mctx->sub_tops[i];
    for (int j = 0; j < top->nlasts; ++j) {
      re_free(top->lasts[j]->path.array);
      re_free(top->lasts[j]);
    }
    re_free(top->lasts);
    if (top->path != nullptr) {
      re_free(top->path->array);
      re_free(top->path);
    }
    re_free(top);
    mctx->sub_tops[i] = nullptr;
  }
  // The records are gone; a second release must not see them.
  mctx->nsub_tops = 0;
  mctx->sub_tops_first = 0;
  mctx->sub_tops_pending = 0;
}

int find_subexp_node(const re_dfa_t *dfa, const re_node_set *nodes, int subexp_idx,
                     int type) noexcept {
  for (int i = 0; i < nodes->nelem; ++i) {
    int node = nodes->elems[i];
    const re_token_t *tok = &dfa->nodes[node];
    if (static_cast<int>(tok->type) == type && tok->opr.idx == subexp_idx) return node;
  }
  return -1;
}

reg_errcode_t clean_state_log_if_need(re_match_context_t *mctx, int next_state_log_idx) noexcept {
  re_string_t *in = mctx->input;
  while (next_state_log_idx >= in->bufs_len ||
         (next_state_log_idx >= in->valid_len && in->valid_len < in->len)) {
    int old_valid = in->valid_len;
    int old_bufs = in->bufs_len;
    reg_errcode_t err = extend_buffers(mctx);
    if (err != REG_NOERROR) return err;
    if (in->valid_len == old_valid && (in->bufs_len == old_bufs || in->bufs_len > in->len)) {
      // Nothing more can be built; the log still has bufs_len + 1 slots.
      if (next_state_log_idx > in->bufs_len) return REG_ESPACE;
      break;
    }
  }
  if (mctx->state_log != nullptr && mctx->state_log_top < next_state_log_idx) {
    memset(mctx->state_log + mctx->state_log_top + 1, 0,
           sizeof(re_dfastate_t *) * (next_state_log_idx - mctx->state_log_top));
    mctx->state_log_top = next_state_log_idx;
  }
  return REG_NOERROR;
}

// ---------------------------------------------------------------------------
// Back-reference resolution in the forward pass.
// ---------------------------------------------------------------------------

reg_errcode_t check_subexp_matching_top(const re_dfa_t *dfa, re_match_context_t *mctx,
                                        const re_node_set *cur_nodes, int str_idx) noexcept {
  for (int i = 0; i < cur_nodes->nelem; ++i) {
    int node = cur_nodes->elems[i];
    const re_token_t *tok = &dfa->nodes[node];
    if (tok->type == OP_OPEN_SUBEXP && static_cast<unsigned>(tok->opr.idx) < 32 &&
        (dfa->used_bkref_map & (1u << tok->opr.idx)) != 0) {
      // Starts are recorded in non-decreasing position order; a start
      // already recorded here (an empty back-reference brought its node in
      // again) would only repeat every walk and cache entry of the first.
      bool known = false;
      for (int k = mctx->nsub_tops - 1; k >= 0 && mctx->sub_tops[k]->str_idx == str_idx; --k)
        if (mctx->sub_tops[k]->node == node) {
          known = true;
          break;
        }
      if (known) continue;
      reg_errcode_t err = match_ctx_add_subtop(mctx, node, str_idx);
      if (err != REG_NOERROR) return err;
    }
  }
  return REG_NOERROR;
}

namespace backref_detail {
namespace {

// Confirms a candidate end for a back-reference: the back-reference node
// must be reachable at bkref_str from the end without reopening the group.
// Entries from dup_from on (-1: none) are looked at first: copies of one
// group made by an interval can open at the same position and reach the
// same ends, and an entry repeating one of theirs would only repeat their
// work (and multiply the nested sifts of the pruning).
reg_errcode_t get_subexp_sub(const regex_t *preg, re_match_context_t *mctx,
                             const re_sub_match_top_t *sub_top, re_sub_match_last_t *sub_last,
                             int bkref_node, int bkref_str, int dup_from) noexcept {
  reg_errcode_t err = check_arrival(preg, mctx, &sub_last->path, sub_last->node, sub_last->str_idx,
                                    bkref_node, bkref_str, OP_OPEN_SUBEXP);
  if (err != REG_NOERROR) return err;
  for (int i = dup_from < 0 ? mctx->nbkref_ents : dup_from; i < mctx->nbkref_ents; ++i) {
    const re_backref_cache_entry *ent = &mctx->bkref_ents[i];
    if (ent->node == bkref_node && ent->str_idx == bkref_str &&
        ent->subexp_from == sub_top->str_idx && ent->subexp_to == sub_last->str_idx)
      return REG_NOERROR;
  }
  err = match_ctx_add_entry(mctx, bkref_node, bkref_str, sub_top->str_idx, sub_last->str_idx);
  if (err != REG_NOERROR) return err;
  int to_idx = bkref_str + sub_last->str_idx - sub_top->str_idx;
  return clean_state_log_if_need(mctx, to_idx);
}

// True when no back-reference at bkref_str_idx or later can use the start:
// its walk has stalled with no close node between its last known end and
// the stall (so no new end can appear), and the walk of every known end
// has stalled before bkref_str_idx (so no end reaches a back-reference any
// more).  Positions only grow within an attempt, so this stays true.
bool bkref_top_retirable(const re_dfa_t *dfa, const re_match_context_t *mctx,
                         const re_sub_match_top_t *top, int bkref_str_idx) noexcept {
  const state_array_t *path = top->path;
  if (path == nullptr || !bkref_path_stalled(dfa, mctx, path)) return false;
  for (int i = 0; i < top->nlasts; ++i) {
    const state_array_t *lpath = &top->lasts[i]->path;
    if (!bkref_path_stalled(dfa, mctx, lpath) || lpath->next_idx >= bkref_str_idx) return false;
  }
  int subexp_num = dfa->nodes[top->node].opr.idx;
  int from = top->nlasts > 0 ? top->lasts[top->nlasts - 1]->str_idx + 1 : top->str_idx;
  for (int idx = from; idx <= path->next_idx; ++idx) {
    const re_dfastate_t *st = bkref_path_get(path, idx);
    if (st != nullptr && find_subexp_node(dfa, &st->nodes, subexp_num, OP_CLOSE_SUBEXP) != -1)
      return false;
  }
  return true;
}

// Moves the retired starts in front of the live ones, keeping the live
// ones in their order (the order in which cache entries are made).
void bkref_compact_sub_tops(re_match_context_t *mctx) noexcept {
  int w = mctx->nsub_tops;
  for (int i = mctx->nsub_tops - 1; i >= mctx->sub_tops_first; --i) {
    if (mctx->sub_tops[i]->retired) continue;
    --w;
    re_sub_match_top_t *t = mctx->sub_tops[w];
    mctx->sub_tops[w] = mctx->sub_tops[i];
    mctx->sub_tops[i] = t;
  }
  mctx->sub_tops_first = w;
  mctx->sub_tops_pending = 0;
}

// Adds the cache entries of bkref_node at bkref_str_idx.  Byte offsets are
// kept as integers: the buffer may move whenever it is extended.
reg_errcode_t get_subexp(const regex_t *preg, re_match_context_t *mctx, int bkref_node,
                         int bkref_str_idx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);

  // Resolved already at this position?
  for (int i = search_cur_bkref_entry(mctx, bkref_str_idx);
       i < mctx->nbkref_ents && mctx->bkref_ents[i].str_idx <= bkref_str_idx; ++i)
    if (mctx->bkref_ents[i].node == bkref_node) return REG_NOERROR;

  int subexp_num = dfa->nodes[bkref_node].opr.idx - 1;
  if (mctx->sub_tops_pending > 16 &&
      mctx->sub_tops_pending * 2 > mctx->nsub_tops - mctx->sub_tops_first)
    bkref_compact_sub_tops(mctx);
  int group_pos = -1;
  int group_first_ent = 0;
  for (int sub_top_idx = mctx->sub_tops_first; sub_top_idx < mctx->nsub_tops; ++sub_top_idx) {
    re_sub_match_top_t *sub_top = mctx->sub_tops[sub_top_idx];
    if (sub_top->retired) continue;
    if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
    if (bkref_top_retirable(dfa, mctx, sub_top, bkref_str_idx)) {
      sub_top->retired = 1;
      ++mctx->sub_tops_pending;
      continue;
    }
    if (dfa->nodes[sub_top->node].opr.idx != subexp_num) continue;
    // Starts are met in position order; the entries made for earlier starts
    // at this start's position are where a duplicate could be.
    int dup_from = -1;
    if (sub_top->str_idx == group_pos) {
      dup_from = group_first_ent;
    } else {
      group_pos = sub_top->str_idx;
      group_first_ent = mctx->nbkref_ents;
    }
    int sl_str = sub_top->str_idx;
    int bkref_off = bkref_str_idx;
    bool usable = true;

    // Known ends: compare only the bytes added since the previous end.
    int sub_last_idx;
    for (sub_last_idx = 0; sub_last_idx < sub_top->nlasts; ++sub_last_idx) {
      if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
      re_sub_match_last_t *sub_last = sub_top->lasts[sub_last_idx];
      int sl_str_diff = sub_last->str_idx - sl_str;
      if (sl_str_diff > 0) {
        // Over 1 GiB subjects the end can pass INT_MAX: it is then
        // unreachable, and compared as a long long.
        reg_errcode_t err =
            bkref_input_reach(mctx, static_cast<long long>(bkref_off) + sl_str_diff);
        if (err == REG_NOMATCH) {
          usable = false;
          break;
        }
        if (err != REG_NOERROR) return err;
        const unsigned char *buf = re_string_get_buffer(mctx->input);
        if (memcmp(buf + bkref_off, buf + sl_str, sl_str_diff) != 0) {
          usable = false;
          break;
        }
      }
      sl_str += sl_str_diff;
      bkref_off += sl_str_diff;
      reg_errcode_t err =
          get_subexp_sub(preg, mctx, sub_top, sub_last, bkref_node, bkref_str_idx, dup_from);
      if (err == REG_NOMATCH) continue;
      if (err != REG_NOERROR) return err;
    }
    if (!usable) continue;
    if (sub_last_idx > 0) ++sl_str;

    // New ends, one byte at a time.  A start whose walk has stalled can
    // have no end beyond the stall.
    // The start's walk is carried a little further first (at most until
    // it would stall), so that a start whose group cannot grow any more is
    // found out at once instead of by comparing text up to here every time.
    // Walking ahead up to the current position finds what walking later
    // would: every cache entry before this position is already known.
    state_array_t *top_path = sub_top->path;
    if (top_path != nullptr && top_path->next_idx != 0 && top_path->next_idx < bkref_str_idx &&
        !bkref_path_stalled(dfa, mctx, top_path)) {
      long long probe = static_cast<long long>(top_path->next_idx) +
                        bkref_walk_reach(dfa, mctx) + 1;
      int probe_str = probe < bkref_str_idx ? static_cast<int>(probe) : bkref_str_idx;
      reg_errcode_t err = check_arrival(preg, mctx, top_path, sub_top->node, sub_top->str_idx,
                                        -1, probe_str, OP_CLOSE_SUBEXP);
      if (err != REG_NOERROR && err != REG_NOMATCH) return err;
    }
    int sl_limit = bkref_str_idx;
    if (top_path != nullptr && bkref_path_stalled(dfa, mctx, top_path) &&
        top_path->next_idx < sl_limit)
      sl_limit = top_path->next_idx;
    for (; sl_str <= sl_limit; ++sl_str) {
      // A step without a close node is a byte comparison: charged lightly.
      if ((sl_str & 7) == 0 && !bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
      if (sl_str > sub_top->str_idx) {
        reg_errcode_t err = bkref_input_reach(mctx, bkref_off + 1LL);
        if (err == REG_NOMATCH) break;
        if (err != REG_NOERROR) return err;
        const unsigned char *buf = re_string_get_buffer(mctx->input);
        if (buf[sl_str - 1] != buf[bkref_off]) break;
        ++bkref_off;
      }
      const re_dfastate_t *sl_state = mctx->state_log[sl_str];
      if (sl_state == nullptr) continue;
      // Every close node of the group logged here is a candidate: copies
      // of a group made by an interval have close nodes of their own, and
      // the one this start can reach need not be the first.
      for (int k = 0; k < sl_state->nodes.nelem; ++k) {
        int cls_node = sl_state->nodes.elems[k];
        const re_token_t *cls_tok = &dfa->nodes[cls_node];
        if (cls_tok->type != OP_CLOSE_SUBEXP || cls_tok->opr.idx != subexp_num) continue;
        if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
        if (sub_top->path == nullptr) {
          sub_top->path = re_calloc<state_array_t>(1);
          if (sub_top->path == nullptr) return REG_ESPACE;
        }
        reg_errcode_t err = check_arrival(preg, mctx, sub_top->path, sub_top->node,
                                          sub_top->str_idx, cls_node, sl_str, OP_CLOSE_SUBEXP);
        if (err == REG_NOMATCH) continue;
        if (err != REG_NOERROR) return err;
        re_sub_match_last_t *sub_last = match_ctx_add_sublast(sub_top, cls_node, sl_str);
        if (sub_last == nullptr) return REG_ESPACE;
        err = get_subexp_sub(preg, mctx, sub_top, sub_last, bkref_node, bkref_str_idx, dup_from);
        if (err == REG_NOMATCH) continue;
        if (err != REG_NOERROR) return err;
      }
    }
  }
  return REG_NOERROR;
}

}  // namespace
}  // namespace backref_detail

// Resolves the back-reference nodes of nodes at the current position and
// logs their followers.  An empty back-reference that makes the state at
// this position grow brings new nodes into play at the same position; they
// are handled before the remaining entries, on an explicit stack (depth at
// most the number of NFA nodes, since each level needs the state to grow).
reg_errcode_t transit_state_bkref(const regex_t *preg, const re_node_set *nodes,
                                  re_match_context_t *mctx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  int cur_str_idx = re_string_cur_idx(mctx->input);

  struct frame {
    const re_node_set *nodes;
    int i;    // node of nodes being handled
    int ent;  // next cache entry to look at for it; -1 before its resolution
  };
  bkref_stack<frame, 8> stack;
  if (!stack.push(frame{nodes, 0, -1})) return REG_ESPACE;

  while (!stack.empty()) {
    frame *f = &stack.top();
    if (f->i >= f->nodes->nelem) {
      stack.pop();
      continue;
    }
    int node = f->nodes->elems[f->i];
    if (f->ent < 0) {
      const re_token_t *tok = &dfa->nodes[node];
      if (tok->type != OP_BACK_REF) {
        ++f->i;
        continue;
      }
      if (tok->constraint) {
        unsigned int context =
            re_string_context_at(mctx->input, cur_str_idx, mctx->eflags, preg);
        if (next_constraint_unmet(tok->constraint, context)) {
          ++f->i;
          continue;
        }
      }
      int bkc_idx = mctx->nbkref_ents;
      reg_errcode_t err = backref_detail::get_subexp(preg, mctx, node, cur_str_idx);
      if (err != REG_NOERROR) return err;
      f->ent = bkc_idx;
    }

    bool descended = false;
    while (f->ent < mctx->nbkref_ents) {
      if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
      const re_backref_cache_entry *ent = &mctx->bkref_ents[f->ent++];
      if (ent->node != node || ent->str_idx != cur_str_idx) continue;
      int subexp_len = ent->subexp_to - ent->subexp_from;
      int dest_str_idx = cur_str_idx + subexp_len;
      int follower;
      if (subexp_len == 0) {
        if (dfa->edests[node].nelem == 0) continue;
        follower = dfa->edests[node].elems[0];
      } else {
        follower = dfa->nexts[node];
      }
      if (follower < 0) continue;
      const re_node_set *new_dest_nodes = &dfa->eclosures[follower];
      unsigned int context =
          re_string_context_at(mctx->input, dest_str_idx - 1, mctx->eflags, preg);
      re_dfastate_t *cur_state = mctx->state_log[cur_str_idx];
      int prev_nelem = cur_state != nullptr ? cur_state->nodes.nelem : 0;
      re_dfastate_t *dest_state = mctx->state_log[dest_str_idx];
      reg_errcode_t err = REG_NOERROR;
      re_dfastate_t *ns;
      if (dest_state == nullptr) {
        ns = re_acquire_state_context(&err, mctx->cache, new_dest_nodes, context);
      } else {
        re_node_set union_set;
        err = re_node_set_init_union(&union_set, dest_state->entrance_nodes, new_dest_nodes);
        if (err != REG_NOERROR) {
          re_node_set_free(&union_set);
          return err;
        }
        ns = re_acquire_state_context(&err, mctx->cache, &union_set, context);
        re_node_set_free(&union_set);
      }
      if (ns == nullptr && err != REG_NOERROR) return err;
      mctx->state_log[dest_str_idx] = ns;

      if (subexp_len == 0 && mctx->state_log[cur_str_idx] != nullptr &&
          mctx->state_log[cur_str_idx]->nodes.nelem > prev_nelem) {
        err = check_subexp_matching_top(dfa, mctx, new_dest_nodes, cur_str_idx);
        if (err != REG_NOERROR) return err;
        if (!stack.push(frame{new_dest_nodes, 0, -1})) return REG_ESPACE;
        descended = true;
        break;
      }
    }
    if (descended) continue;
    ++f->i;
    f->ent = -1;
  }
  return REG_NOERROR;
}

}  // namespace posre
