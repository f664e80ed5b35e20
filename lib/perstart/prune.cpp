// Pruning of the state log: after a match, the log is sifted backwards
// from the halt node so that only nodes on a path to the match survive.  A
// back-reference node survives only through a nested sift limited by one of
// its cache entries; with back-references the sift may move the match end
// back or reject the start position.
//
// Cost: linear in the log times the state sizes; nested sifts through
// chains of back-references cost the chain length times the sift length,
// charged to the back-reference work budget.  Nested sifts keep an
// explicit heap stack, so nothing recurses on the machine stack.
//
// Tested by tests/backref_test.cpp, tests/regs_test.cpp and
// tests/bkref_alloc_test.cpp.

#include "perstart/bkref.h"


#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// Pruning: backward sifts of the state log.
// ---------------------------------------------------------------------------

namespace prune_detail {
namespace {

void sift_ctx_init(re_sift_context_t *sctx, re_dfastate_t **sifted_sts,
                   re_dfastate_t **limited_sts, int last_node, int last_str_idx) noexcept {
  sctx->sifted_states = sifted_sts;
  sctx->limited_states = limited_sts;
  sctx->last_node = last_node;
  sctx->last_str_idx = last_str_idx;
  re_node_set_init_empty(&sctx->limits);
  re_node_set_init_empty(&sctx->scratch);
}

reg_errcode_t merge_state_array(re_dfa_cache_t *cache, re_dfastate_t **dst, re_dfastate_t **src,
                                int num) noexcept {
  for (int st_idx = 0; st_idx < num; ++st_idx) {
    if (dst[st_idx] == nullptr) {
      dst[st_idx] = src[st_idx];
    } else if (src[st_idx] != nullptr && src[st_idx] != dst[st_idx]) {
      re_node_set merged;
      reg_errcode_t err = re_node_set_init_union(&merged, &dst[st_idx]->nodes, &src[st_idx]->nodes);
      if (err != REG_NOERROR) {
        re_node_set_free(&merged);
        return err;
      }
      re_dfastate_t *ns = re_acquire_state(&err, cache, &merged);
      re_node_set_free(&merged);
      if (ns == nullptr && err != REG_NOERROR) return err;
      dst[st_idx] = ns;
    }
  }
  return REG_NOERROR;
}

reg_errcode_t add_epsilon_src_nodes(const re_dfa_t *dfa, re_node_set *dest_nodes,
                                    const re_node_set *candidates, re_node_set *scratch) noexcept {
  // The sources are the nodes of dest_nodes on entry: copied to the sift's
  // reusable scratch set, since dest_nodes grows on the way.
  if (scratch->alloc < dest_nodes->nelem) {
    int *elems = re_realloc<int>(scratch->elems, dest_nodes->nelem);
    if (elems == nullptr) return REG_ESPACE;
    scratch->elems = elems;
    scratch->alloc = dest_nodes->nelem;
  }
  scratch->nelem = dest_nodes->nelem;
  memcpy(scratch->elems, dest_nodes->elems, sizeof(int) * static_cast<size_t>(scratch->nelem));
  reg_errcode_t err = REG_NOERROR;
  for (int i = 0; err == REG_NOERROR && i < scratch->nelem; ++i)
    err = re_node_set_add_intersect(dest_nodes, candidates, &dfa->inveclosures[scratch->elems[i]]);
  return err;
}

reg_errcode_t sub_epsilon_src_nodes(const re_dfa_t *dfa, int node, re_node_set *dest_nodes,
                                    const re_node_set *candidates) noexcept {
  const re_node_set *inv_eclosure = &dfa->inveclosures[node];
  re_node_set except_nodes;
  re_node_set_init_empty(&except_nodes);
  for (int ecl_idx = 0; ecl_idx < inv_eclosure->nelem; ++ecl_idx) {
    int cur_node = inv_eclosure->elems[ecl_idx];
    if (cur_node == node) continue;
    if (!IS_EPSILON_NODE(dfa->nodes[cur_node].type)) continue;
    const re_node_set *edests = &dfa->edests[cur_node];
    bool spared = false;
    for (int k = 0; k < edests->nelem && k < 2 && !spared; ++k) {
      int edst = edests->elems[k];
      spared = !re_node_set_contains(inv_eclosure, edst) && re_node_set_contains(dest_nodes, edst);
    }
    if (spared) {
      reg_errcode_t err =
          re_node_set_add_intersect(&except_nodes, candidates, &dfa->inveclosures[cur_node]);
      if (err != REG_NOERROR) {
        re_node_set_free(&except_nodes);
        return err;
      }
    }
  }
  for (int ecl_idx = 0; ecl_idx < inv_eclosure->nelem; ++ecl_idx) {
    int cur_node = inv_eclosure->elems[ecl_idx];
    if (!re_node_set_contains(&except_nodes, cur_node))
      re_node_set_remove_at(dest_nodes, re_node_set_contains(dest_nodes, cur_node) - 1);
  }
  re_node_set_free(&except_nodes);
  return REG_NOERROR;
}

// Result of the place computation when its working stack cannot grow.
constexpr int BKREF_POS_ESPACE = -2;
// Marks a node whose place is being computed further up the current path.
constexpr int BKREF_POS_ON_PATH = 2;

bool bkref_has_empty_entry(const re_match_context_t *mctx, int node, int str_idx,
                           long long *work) noexcept {
  for (int i = search_cur_bkref_entry(mctx, str_idx);
       i < mctx->nbkref_ents && mctx->bkref_ents[i].str_idx <= str_idx; ++i) {
    ++*work;
    const re_backref_cache_entry *ent = &mctx->bkref_ents[i];
    if (ent->node == node && ent->subexp_from == ent->subexp_to) return true;
  }
  return false;
}

int bkref_calc_pos(const re_dfa_t *dfa, const re_match_context_t *mctx, int limit,
                   const re_node_set *eclosures, int subexp_idx, int from_node, int str_idx,
                   long long *work) noexcept;

}  // namespace
}  // namespace prune_detail

// Place of from_node at str_idx relative to the group match of cache entry
// `limit`: -1 before it, 0 inside, 1 after; BKREF_POS_ESPACE (-2) when
// memory runs out.  At the match's boundaries the node's epsilon closure
// decides, looking through back-references that matched empty text here.
// That look-through is a depth-first search on an explicit stack; a node
// already on the search path is not entered again (it adds nothing new),
// and a node whose place was computed once in this call is not computed
// again, so the search ends and stays polynomial on every pattern.
int check_dst_limits_calc_pos(const re_dfa_t *dfa, const re_match_context_t *mctx, int limit,
                              const re_node_set *eclosures, int subexp_idx, int from_node,
                              int str_idx) noexcept {
  long long work = 0;
  return prune_detail::bkref_calc_pos(dfa, mctx, limit, eclosures, subexp_idx, from_node, str_idx,
                                      &work);
}

namespace prune_detail {
namespace {

// check_dst_limits_calc_pos, adding the steps it took to *work.
int bkref_calc_pos(const re_dfa_t *dfa, const re_match_context_t *mctx, int limit,
                   const re_node_set *eclosures, int subexp_idx, int from_node, int str_idx,
                   long long *work) noexcept {
  const re_backref_cache_entry *lim = &mctx->bkref_ents[limit];
  if (str_idx < lim->subexp_from) return -1;
  if (lim->subexp_to < str_idx) return 1;
  bool at_from = str_idx == lim->subexp_from;
  bool at_to = str_idx == lim->subexp_to;
  if (!at_from && !at_to) return 0;

  struct frame {
    int from_node;
    const re_node_set *ecl;
    int i;
    bool direct_done;  // the closure's own boundary nodes were looked at
  };
  struct memo_ent {
    int node;
    int place;  // -1, 0, 1 or BKREF_POS_ON_PATH
  };
  bkref_stack<frame, 8> stack;
  bkref_stack<memo_ent, 16> memo;
  if (!stack.push(frame{from_node, eclosures, 0, false}) ||
      !memo.push(memo_ent{from_node, BKREF_POS_ON_PATH}))
    return BKREF_POS_ESPACE;

  int result = 0;
  bool have_child = false;
  int child = 0;
  while (!stack.empty()) {
    frame *f = &stack.top();
    bool decided = false;
    if (have_child) {
      // The child's place decides this node when it is before (at the
      // group's start) or inside; otherwise the scan goes on.
      have_child = false;
      if ((child == -1 && at_from) || child == 0) {
        result = child;
        decided = true;
      } else {
        ++f->i;
      }
    }
    if (!decided && !f->direct_done) {
      // The closure's own boundary nodes first: entering the group here
      // means before it, else leaving it here means inside.  With an empty
      // group match both apply at one position; a closure may then hold
      // the close node of an earlier pass (an interval's other copy, or a
      // loop) as well as the open node of the limiting pass, and only the
      // open node tells where the path stands.
      f->direct_done = true;
      bool opens = false, closes = false;
      for (int k = 0; k < f->ecl->nelem; ++k) {
        const re_token_t *tok = &dfa->nodes[f->ecl->elems[k]];
        if (tok->opr.idx != subexp_idx) continue;
        if (tok->type == OP_OPEN_SUBEXP) opens = true;
        if (tok->type == OP_CLOSE_SUBEXP) closes = true;
      }
      *work += f->ecl->nelem;
      if (opens && at_from) {
        result = -1;
        decided = true;
      } else if (closes && at_to) {
        result = 0;
        decided = true;
      }
    }
    bool descended = false;
    while (!decided && f->i < f->ecl->nelem) {
      ++*work;
      int node = f->ecl->elems[f->i];
      const re_token_t *tok = &dfa->nodes[node];
      if (tok->type == OP_BACK_REF && dfa->edests[node].nelem > 0 &&
          bkref_has_empty_entry(mctx, node, str_idx, work)) {
        int dst = dfa->edests[node].elems[0];
        if (dst == f->from_node) {
          result = at_from ? -1 : 0;
          decided = true;
          break;
        }
        int known = -3;
        *work += memo.size();
        for (int m = 0; m < memo.size(); ++m)
          if (memo[m].node == dst) {
            known = memo[m].place;
            break;
          }
        if (known == BKREF_POS_ON_PATH) {
          ++f->i;
          continue;
        }
        if (known != -3) {
          if ((known == -1 && at_from) || known == 0) {
            result = known;
            decided = true;
            break;
          }
          ++f->i;
          continue;
        }
        if (!stack.push(frame{dst, &dfa->eclosures[dst], 0, false}) ||
            !memo.push(memo_ent{dst, BKREF_POS_ON_PATH}))
          return BKREF_POS_ESPACE;
        descended = true;
        break;
      }
      ++f->i;
    }
    if (descended) continue;
    if (!decided) result = at_to ? 1 : 0;
    int done_node = stack.top().from_node;
    for (int m = memo.size() - 1; m >= 0; --m)
      if (memo[m].node == done_node) {
        memo[m].place = result;
        break;
      }
    stack.pop();
    have_child = true;
    child = result;
  }
  return result;
}

// 1 when the transition between (src_node, src_idx) and (dst_node,
// dst_idx) crosses a boundary of some limit, 0 when not, -1 when memory or
// the work bound ran out.  Symmetric in its two ends.
int check_dst_limits(const re_dfa_t *dfa, const re_node_set *limits, re_match_context_t *mctx,
                     int dst_node, int dst_idx, int src_node, int src_idx) noexcept {
  int lo = dst_idx < src_idx ? dst_idx : src_idx;
  int hi = dst_idx < src_idx ? src_idx : dst_idx;
  const re_backref_cache_entry *prev = nullptr;
  for (int lim_idx = 0; lim_idx < limits->nelem; ++lim_idx) {
    int limit = limits->elems[lim_idx];
    const re_backref_cache_entry *ent = &mctx->bkref_ents[limit];
    // Both ends strictly before, strictly inside or strictly after the
    // group match have the same place: nothing to compute.
    if (hi < ent->subexp_from || lo > ent->subexp_to ||
        (lo > ent->subexp_from && hi < ent->subexp_to))
      continue;
    int subexp_idx = dfa->nodes[ent->node].opr.idx - 1;
    // The places depend only on the group and its match: a limit equal in
    // those to the one just tested (chains of one back-reference give long
    // runs of them) answers the same.
    if (prev != nullptr && prev->subexp_from == ent->subexp_from &&
        prev->subexp_to == ent->subexp_to && dfa->nodes[prev->node].opr.idx - 1 == subexp_idx)
      continue;
    prev = ent;
    long long work = 0;
    int dst_pos = bkref_calc_pos(dfa, mctx, limit, &dfa->eclosures[dst_node], subexp_idx,
                                 dst_node, dst_idx, &work);
    if (dst_pos == BKREF_POS_ESPACE) return -1;
    int src_pos = bkref_calc_pos(dfa, mctx, limit, &dfa->eclosures[src_node], subexp_idx,
                                 src_node, src_idx, &work);
    if (src_pos == BKREF_POS_ESPACE || !bkref_charge(dfa, mctx, work / 8)) return -1;
    if (dst_pos != src_pos) return 1;
  }
  return 0;
}

// Removes from dest_nodes the group boundary nodes that contradict a limit
// at str_idx.  After every removal that shrank the set the scan restarts,
// so no node slides past the scan when the removal took nodes before it.
reg_errcode_t check_subexp_limits(const re_dfa_t *dfa, re_node_set *dest_nodes,
                                  const re_node_set *candidates, const re_node_set *limits,
                                  const re_backref_cache_entry *bkref_ents, int str_idx) noexcept {
  // Group of the limit applied last if it removed the group's boundary
  // nodes (the second case below); applying that again right away would
  // change nothing.
  int removed_group = -1;
  for (int lim_idx = 0; lim_idx < limits->nelem; ++lim_idx) {
    const re_backref_cache_entry *ent = &bkref_ents[limits->elems[lim_idx]];
    if (str_idx <= ent->subexp_from || ent->str_idx < str_idx) continue;
    int subexp_idx = dfa->nodes[ent->node].opr.idx - 1;
    if (ent->subexp_to != str_idx && subexp_idx == removed_group) continue;
    removed_group = ent->subexp_to != str_idx ? subexp_idx : -1;
    if (ent->subexp_to == str_idx) {
      // The close nodes of the group here: copies of a group made by an
      // interval each have their own, and any of them may end the
      // limiting match.
      bkref_stack<int, 8> cls_nodes;
      for (int i = 0; i < dest_nodes->nelem; ++i) {
        int node = dest_nodes->elems[i];
        const re_token_t *tok = &dfa->nodes[node];
        if (tok->type == OP_CLOSE_SUBEXP && tok->opr.idx == subexp_idx && !cls_nodes.push(node))
          return REG_ESPACE;
      }
      // The group may not start again where the limiting match ends.
      for (int i = 0; i < dest_nodes->nelem;) {
        int node = dest_nodes->elems[i];
        const re_token_t *tok = &dfa->nodes[node];
        if (tok->type == OP_OPEN_SUBEXP && tok->opr.idx == subexp_idx) {
          int before = dest_nodes->nelem;
          reg_errcode_t err = sub_epsilon_src_nodes(dfa, node, dest_nodes, candidates);
          if (err != REG_NOERROR) return err;
          if (dest_nodes->nelem < before) {
            i = 0;
            continue;
          }
        }
        ++i;
      }
      // Keep only nodes connected to a close node of the group by epsilon
      // moves.
      if (!cls_nodes.empty()) {
        for (int i = 0; i < dest_nodes->nelem;) {
          int node = dest_nodes->elems[i];
          bool connected = false;
          for (int k = 0; k < cls_nodes.size() && !connected; ++k)
            connected = re_node_set_contains(&dfa->inveclosures[node], cls_nodes[k]) ||
                        re_node_set_contains(&dfa->eclosures[node], cls_nodes[k]);
          if (!connected) {
            int before = dest_nodes->nelem;
            reg_errcode_t err = sub_epsilon_src_nodes(dfa, node, dest_nodes, candidates);
            if (err != REG_NOERROR) return err;
            if (dest_nodes->nelem < before) {
              i = 0;
              continue;
            }
          }
          ++i;
        }
      }
    } else {
      for (int i = 0; i < dest_nodes->nelem;) {
        int node = dest_nodes->elems[i];
        const re_token_t *tok = &dfa->nodes[node];
        if ((tok->type == OP_OPEN_SUBEXP || tok->type == OP_CLOSE_SUBEXP) &&
            tok->opr.idx == subexp_idx) {
          int before = dest_nodes->nelem;
          reg_errcode_t err = sub_epsilon_src_nodes(dfa, node, dest_nodes, candidates);
          if (err != REG_NOERROR) return err;
          if (dest_nodes->nelem < before) {
            i = 0;
            continue;
          }
        }
        ++i;
      }
    }
  }
  return REG_NOERROR;
}

int sift_states_iter_mb(const regex_t *preg, const re_match_context_t *mctx,
                        const re_sift_context_t *sctx, int node_idx, int str_idx,
                        int max_str_idx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  int naccepted = check_node_accept_bytes(preg, node_idx, mctx->input, str_idx);
  if (naccepted > 0 && str_idx + naccepted <= max_str_idx &&
      !bkref_state_contains(sctx->sifted_states[str_idx + naccepted], dfa->nexts[node_idx]))
    return 0;
  return naccepted;
}

// Completes the sifted state of str_idx from the nodes kept there: their
// epsilon predecessors among the logged nodes, minus nodes that contradict
// the limits; stores it.  The nested sifts through back-references at this
// position are the caller's next step.
reg_errcode_t update_cur_sifted_state(const regex_t *preg, re_match_context_t *mctx,
                                      re_sift_context_t *sctx, int str_idx,
                                      re_node_set *dest_nodes) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  const re_dfastate_t *logged = mctx->state_log[str_idx];
  const re_node_set *candidates = logged != nullptr ? &logged->nodes : &empty_set;
  reg_errcode_t err = REG_NOERROR;
  if (dest_nodes->nelem > 0) {
    err = add_epsilon_src_nodes(dfa, dest_nodes, candidates, &sctx->scratch);
    if (err != REG_NOERROR) return err;
    if (dest_nodes->nelem > 0 && sctx->limits.nelem > 0) {
      if (!bkref_charge(dfa, mctx, sctx->limits.nelem / 8)) return REG_ESPACE;
      err = check_subexp_limits(dfa, dest_nodes, candidates, &sctx->limits, mctx->bkref_ents,
                                str_idx);
      if (err != REG_NOERROR) return err;
    }
  }
  re_dfastate_t *st = re_acquire_state(&err, mctx->cache, dest_nodes);
  if (st == nullptr && err != REG_NOERROR) return err;
  sctx->sifted_states[str_idx] = st;
  return REG_NOERROR;
}

// One level of nested sifts.  Level 0 is the top-level sift; level k + 1
// is the sift that level k started from a back-reference node at its
// current position, limited by one more cache entry.  All levels share the
// sifted and limited arrays, the working set and the limits set of the
// context: a level's limits are its parent's plus the entry it was started
// for, which is inserted when it starts and removed when it ends.
struct sift_level {
  int last_node;      // where this sift starts
  int last_str_idx;
  int str_idx;        // position being completed
  int null_cnt;       // consecutive positions without a sifted state
  int phase;          // see sift_phase
  // The back-reference pass at str_idx:
  int node;           // back-reference node of the nested sift to start
  int ent;            // next cache entry to look at, -1 before the pass
  int cur_ent;        // entry whose nested sift runs, -1 if none
  re_dfastate_t *saved_slot;  // sifted slot str_idx before that nested sift
  int low;            // lowest position this level has written
  int child_low;      // the same for the nested sift that just ended
};

enum sift_phase { SIFT_START, SIFT_AFTER_UPDATE, SIFT_LOOP, SIFT_BKREF };

// The nested sifts one top-level sift has already run.
//
// What a nested sift adds (its merges into the limited states) is a
// function of its cache entry and of its limits as seen from its start
// position S: a limit whose back-reference sits at or below S matters by
// identity (the sift may meet that entry and must not enter it again); a
// later one only by its node and group match, which is all the limit tests
// read; one whose group match starts after S not at all, since the sift
// never looks above S.  More limits never let more through, so a nested
// sift whose key contains the key of one already run for the same entry
// adds nothing and is skipped.  Without this, chains of back-references
// start the same sifts under every combination of the later limits, which
// is exponential in the chain (`((a*)|b\2)*\1*` on a dozen bytes).
// Only sifts started where no enclosing nested sift started at the same
// position are recorded: they skip the fewest back-references at S, so
// every later sift of that entry does at most what they did.  (Recording
// every sift finds more repeats but costs more than it saves: the keys of
// chains at one position rarely contain each other.)
struct sift_key_elem {
  int node;  // back-reference node, or -1 - entry for a limit by identity
  int from;  // its group match (0 for a limit by identity)
  int to;
  bool operator<(const sift_key_elem &o) const noexcept {
    if (node != o.node) return node < o.node;
    if (from != o.from) return from < o.from;
    return to < o.to;
  }
  bool operator==(const sift_key_elem &o) const noexcept {
    return node == o.node && from == o.from && to == o.to;
  }
};

struct sift_memo_record {
  int next;   // next record of the same entry, -1 at the end
  int start;  // key in sift_memo::pool
  int len;
};

struct sift_memo {
  re_array<int> head;  // per cache entry: its first record, -1 if none
  bkref_stack<sift_memo_record, 8> records;
  bkref_stack<sift_key_elem, 32> pool;
  bkref_stack<sift_key_elem, 16> key;  // the key being tested or recorded
};

// Builds in memo->key the key of a nested sift for entry `ent` starting at
// `start` under `limits` (with or without `ent` itself).
bool sift_memo_make_key(const re_match_context_t *mctx, sift_memo *memo, const re_node_set *limits,
                        int ent, int start) noexcept {
  memo->key.clear();
  for (int i = -1; i < limits->nelem; ++i) {
    const int e = i < 0 ? ent : limits->elems[i];
    if (i >= 0 && e == ent) continue;
    const re_backref_cache_entry *be = &mctx->bkref_ents[e];
    sift_key_elem k;
    if (be->str_idx <= start)
      k = sift_key_elem{-1 - e, 0, 0};
    else if (be->subexp_from > start)
      continue;
    else
      k = sift_key_elem{be->node, be->subexp_from, be->subexp_to};
    if (!memo->key.push(k)) return false;
  }
  sift_key_elem *first = &memo->key[0];
  std::sort(first, first + memo->key.size());
  int n = static_cast<int>(std::unique(first, first + memo->key.size()) - first);
  while (memo->key.size() > n) memo->key.pop();
  return true;
}

// 1 when a recorded sift of `ent` had a key contained in memo->key, else
// 0; -1 when the comparisons exhaust the search's budget.
int sift_memo_covers(const re_dfa_t *dfa, re_match_context_t *mctx, sift_memo *memo,
                     int ent) noexcept {
  for (int r = memo->head[ent]; r >= 0; r = memo->records[r].next) {
    const sift_memo_record &rec = memo->records[r];
    if (!bkref_charge(dfa, mctx, 1 + (rec.len + memo->key.size()) / 16)) return -1;
    int j = 0;
    for (int i = 0; i < rec.len && j <= memo->key.size(); ++i) {
      const sift_key_elem &want = memo->pool[rec.start + i];
      while (j < memo->key.size() && memo->key[j] < want) ++j;
      if (j == memo->key.size() || !(memo->key[j] == want)) j = memo->key.size() + 1;
    }
    if (j <= memo->key.size()) return 1;
  }
  return 0;
}

// Records memo->key for `ent`.
bool sift_memo_record_key(sift_memo *memo, int ent) noexcept {
  const int start = memo->pool.size();
  for (int i = 0; i < memo->key.size(); ++i)
    if (!memo->pool.push(memo->key[i])) return false;
  if (!memo->records.push(sift_memo_record{memo->head[ent], start, memo->key.size()}))
    return false;
  memo->head[ent] = memo->records.size() - 1;
  return true;
}

// The back-reference pass of a level at its current position: a nested
// sift for every cache entry at this position whose back-reference node is
// logged here and whose follower survived where the text ends.  Returns
// REG_NOERROR with *start_nested set when a nested sift must run next (the
// level is then suspended with cur_ent set), or with it clear when the pass
// is over.  When a nested sift has just ended, its result is merged first.
//
// The entries are taken in cache order rather than grouped by node: the
// nested sifts of one pass do not see each other (each writes only below
// this position, which none of them reads before writing, and this
// position's slot is restored after each), and their results are joined
// by union, so the order does not matter; one pass over the entries keeps
// a position with many back-reference nodes linear in its entries.
reg_errcode_t sift_states_bkref(const regex_t *preg, re_match_context_t *mctx,
                                re_sift_context_t *sctx, sift_level *levels, int nlevels,
                                sift_memo *memo, bool *start_nested) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  sift_level *lv = &levels[nlevels - 1];
  int str_idx = lv->str_idx;
  const re_dfastate_t *logged = mctx->state_log[str_idx];
  const re_node_set *candidates = logged != nullptr ? &logged->nodes : &empty_set;
  *start_nested = false;

  if (lv->cur_ent >= 0) {
    // The nested sift wrote positions child_low to str_idx; what lies
    // below is stale and is not its result.
    int low = lv->child_low;
    if (!bkref_charge(dfa, mctx, 1 + (str_idx - low) / 64)) return REG_ESPACE;
    if (sctx->limited_states != nullptr) {
      reg_errcode_t err = merge_state_array(mctx->cache, sctx->limited_states + low,
                                            sctx->sifted_states + low, str_idx + 1 - low);
      if (err != REG_NOERROR) return err;
    }
    sctx->sifted_states[str_idx] = lv->saved_slot;
    // A sift started where no enclosing nested one started is recorded.
    if (nlevels == 1 || lv->last_str_idx != str_idx) {
      if (!bkref_charge(dfa, mctx, 1 + sctx->limits.nelem / 16) ||
          !sift_memo_make_key(mctx, memo, &sctx->limits, lv->cur_ent, str_idx) ||
          !sift_memo_record_key(memo, lv->cur_ent))
        return REG_ESPACE;
    }
    re_node_set_remove_at(&sctx->limits, re_node_set_contains(&sctx->limits, lv->cur_ent) - 1);
    mctx->bkref_ents[lv->cur_ent].flag = 1;
    lv->cur_ent = -1;
  } else if (lv->ent < 0) {
    lv->ent = search_cur_bkref_entry(mctx, str_idx);
  }

  for (; lv->ent < mctx->nbkref_ents && mctx->bkref_ents[lv->ent].str_idx <= str_idx; ++lv->ent) {
    if (!bkref_charge(dfa, mctx, 1)) return REG_ESPACE;
    re_backref_cache_entry *entry = &mctx->bkref_ents[lv->ent];
    int node = entry->node;
    if (!re_node_set_contains(candidates, node)) continue;
    // A back-reference from which this sift or an enclosing one started at
    // this position is not entered again: a path through it a second time
    // here, under more limits, finds a part of what that sift finds.  (The
    // levels started here are the innermost ones: positions only go down.)
    bool on_path = false;
    for (int k = nlevels - 1; k >= 0 && levels[k].last_str_idx == str_idx && !on_path; --k)
      on_path = levels[k].last_node == node;
    if (on_path) continue;
    int subexp_len = entry->subexp_to - entry->subexp_from;
    int to_idx = str_idx + subexp_len;
    int dst_node;
    if (subexp_len == 0) {
      if (dfa->edests[node].nelem == 0) continue;
      dst_node = dfa->edests[node].elems[0];
    } else {
      dst_node = dfa->nexts[node];
    }
    if (to_idx > lv->last_str_idx || !bkref_state_contains(sctx->sifted_states[to_idx], dst_node))
      continue;
    // An entry already limiting an enclosing sift is on the current path:
    // entering it again would only repeat that sift under more limits.
    if (re_node_set_contains(&sctx->limits, lv->ent)) continue;
    if (!bkref_charge(dfa, mctx, sctx->limits.nelem / 16)) return REG_ESPACE;
    int crosses = check_dst_limits(dfa, &sctx->limits, mctx, node, str_idx, dst_node, to_idx);
    if (crosses < 0) return REG_ESPACE;
    if (crosses) continue;
    // A sift of this entry under fewer limits has run: skip.
    if (!memo->head) {
      memo->head.reset(re_malloc<int>(mctx->nbkref_ents));
      if (!memo->head) return REG_ESPACE;
      for (int k = 0; k < mctx->nbkref_ents; ++k) memo->head[k] = -1;
    }
    if (memo->head[lv->ent] >= 0) {
      if (!sift_memo_make_key(mctx, memo, &sctx->limits, lv->ent, str_idx)) return REG_ESPACE;
      int covered = sift_memo_covers(dfa, mctx, memo, lv->ent);
      if (covered < 0) return REG_ESPACE;
      if (covered) continue;
    }

    // Only this entry is enabled while its nested sift runs.
    for (int k = search_cur_bkref_entry(mctx, str_idx);
         k < mctx->nbkref_ents && mctx->bkref_ents[k].str_idx == str_idx; ++k)
      if (mctx->bkref_ents[k].node == node) mctx->bkref_ents[k].flag = 1;
    entry->flag = 0;
    if (!bkref_charge(dfa, mctx, 1 + sctx->limits.nelem / 32) ||
        re_node_set_insert(&sctx->limits, lv->ent) < 0)
      return REG_ESPACE;
    lv->node = node;
    lv->saved_slot = sctx->sifted_states[str_idx];
    lv->cur_ent = lv->ent++;
    *start_nested = true;
    return REG_NOERROR;
  }
  for (int k = search_cur_bkref_entry(mctx, str_idx);
       k < mctx->nbkref_ents && mctx->bkref_ents[k].str_idx == str_idx; ++k)
    mctx->bkref_ents[k].flag = 0;
  return REG_NOERROR;
}

// One backward sift from (last_node, last_str_idx) of sctx down to position
// 0, with every nested sift it starts.  Iterative: the levels live on an
// explicit stack, so chains of back-references as long as the subject do
// not deepen the C++ stack.
reg_errcode_t sift_states_backward(const regex_t *preg, re_match_context_t *mctx,
                                   re_sift_context_t *sctx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  re_dfastate_t **sifted = sctx->sifted_states;
  re_node_set cur_dest;
  re_node_set_init_empty(&cur_dest);
  bkref_stack<sift_level, 4> levels;
  sift_memo memo;
  reg_errcode_t err = REG_NOERROR;

  sift_level top{};
  top.last_node = sctx->last_node;
  top.last_str_idx = sctx->last_str_idx;
  top.phase = SIFT_START;
  top.cur_ent = -1;
  top.node = -1;
  if (!levels.push(top)) return REG_ESPACE;

  while (err == REG_NOERROR && !levels.empty()) {
    sift_level *lv = &levels.top();
    switch (lv->phase) {
      case SIFT_START:
        lv->str_idx = lv->last_str_idx;
        lv->null_cnt = 0;
        re_node_set_empty(&cur_dest);
        if (re_node_set_insert(&cur_dest, lv->last_node) < 0) {
          err = REG_ESPACE;
          break;
        }
        err = update_cur_sifted_state(preg, mctx, sctx, lv->str_idx, &cur_dest);
        lv->low = lv->str_idx;
        lv->phase = SIFT_AFTER_UPDATE;
        break;

      case SIFT_AFTER_UPDATE: {
        const re_dfastate_t *logged = mctx->state_log[lv->str_idx];
        if (logged != nullptr && logged->has_backref) {
          lv->phase = SIFT_BKREF;
          lv->node = -1;
          lv->ent = -1;
          lv->cur_ent = -1;
        } else {
          lv->phase = SIFT_LOOP;
        }
        break;
      }

      case SIFT_LOOP: {
        if (lv->str_idx <= 0) {
          if (levels.size() > 1) levels[levels.size() - 2].child_low = lv->low;
          levels.pop();
          break;
        }
        int str_idx = lv->str_idx;
        lv->null_cnt = sifted[str_idx] == nullptr ? lv->null_cnt + 1 : 0;
        if (lv->null_cnt > mctx->max_mb_elem_len) {
          // No byte step or cache entry can bridge the gap.  The positions
          // below are left as they are for a nested sift (its caller takes
          // only what it wrote) and cleared for the top-level one, whose
          // array becomes the pruned log.
          if (levels.size() > 1)
            levels[levels.size() - 2].child_low = lv->low;
          else
            memset(sifted, 0, sizeof(re_dfastate_t *) * str_idx);
          levels.pop();
          break;
        }
        --str_idx;
        lv->str_idx = str_idx;
        re_node_set_empty(&cur_dest);
        const re_dfastate_t *logged = mctx->state_log[str_idx];
        const re_node_set *candidates = logged != nullptr ? &logged->nodes : &empty_set;
        if (!bkref_charge(dfa, mctx, 1 + static_cast<long long>(candidates->nelem) *
                                        (1 + sctx->limits.nelem / 16))) {
          err = REG_ESPACE;
          break;
        }
        for (int i = 0; i < candidates->nelem; ++i) {
          int prev_node = candidates->elems[i];
          const re_token_t *tok = &dfa->nodes[prev_node];
          if (IS_EPSILON_NODE(tok->type)) continue;
          int next = dfa->nexts[prev_node];
          if (next < 0) continue;
          int naccepted = 0;
          if (bkref_is_mb_node_type(tok->type))
            naccepted = sift_states_iter_mb(preg, mctx, sctx, prev_node, str_idx, lv->last_str_idx);
          if (naccepted == 0 && check_node_accept(preg, tok, mctx, str_idx) &&
              bkref_state_contains(sifted[str_idx + 1], next))
            naccepted = 1;
          if (naccepted == 0) continue;
          if (sctx->limits.nelem > 0) {
            int crosses = check_dst_limits(dfa, &sctx->limits, mctx, next, str_idx + naccepted,
                                           prev_node, str_idx);
            if (crosses < 0) {
              err = REG_ESPACE;
              break;
            }
            if (crosses) continue;
          }
          if (re_node_set_insert(&cur_dest, prev_node) < 0) {
            err = REG_ESPACE;
            break;
          }
        }
        if (err != REG_NOERROR) break;
        err = update_cur_sifted_state(preg, mctx, sctx, str_idx, &cur_dest);
        lv->low = str_idx;
        lv->phase = SIFT_AFTER_UPDATE;
        break;
      }

      case SIFT_BKREF: {
        bool start_nested = false;
        err = sift_states_bkref(preg, mctx, sctx, &levels[0], levels.size(), &memo,
                                &start_nested);
        if (err != REG_NOERROR) break;
        if (!start_nested) {
          lv->phase = SIFT_LOOP;
          break;
        }
        sift_level child{};
        child.last_node = lv->node;
        child.last_str_idx = lv->str_idx;
        child.phase = SIFT_START;
        child.cur_ent = -1;
        child.node = -1;
        if (!levels.push(child)) err = REG_ESPACE;
        break;
      }
    }
  }
  re_node_set_free(&cur_dest);
  return err;
}

// Whether a sifted state at the start of the attempt holds a node that a
// path from the pattern's first node reaches by epsilon moves.  A start
// state may also hold nodes that the initial state took in beyond a
// back-reference it assumed to match empty (a group closed in the set,
// but possibly on another branch than the reference); those nodes are
// real starts only through a cache entry of the reference, which a nested
// sift turns into nodes of the first node's closure.
bool bkref_reaches_start(const re_dfa_t *dfa, const re_dfastate_t *st) noexcept {
  if (st == nullptr) return false;
  const re_node_set *start = &dfa->eclosures[dfa->init_node];
  for (int i = 0; i < st->nodes.nelem; ++i)
    if (re_node_set_contains(start, st->nodes.elems[i])) return true;
  return false;
}

}  // namespace
}  // namespace prune_detail

reg_errcode_t prune_impossible_nodes(const regex_t *preg, re_match_context_t *mctx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  int halt_node = mctx->last_node;
  int match_last = mctx->match_last;
  re_array<re_dfastate_t *> sifted_states(re_malloc<re_dfastate_t *>(match_last + 1));
  if (!sifted_states) return REG_ESPACE;
  re_sift_context_t sctx;
  reg_errcode_t err;

  if (dfa->nbackref > 0) {
    re_array<re_dfastate_t *> lim_states(re_malloc<re_dfastate_t *>(match_last + 1));
    if (!lim_states) return REG_ESPACE;
    for (;;) {
      memset(lim_states.get(), 0, sizeof(re_dfastate_t *) * (match_last + 1));
      match_ctx_clear_flag(mctx);
      prune_detail::sift_ctx_init(&sctx, sifted_states.get(), lim_states.get(), halt_node,
                                  match_last);
      err = prune_detail::sift_states_backward(preg, mctx, &sctx);
      re_node_set_free(&sctx.limits);
      re_node_set_free(&sctx.scratch);
      if (err != REG_NOERROR) return err;
      if (prune_detail::bkref_reaches_start(dfa, sifted_states[0]) ||
          prune_detail::bkref_reaches_start(dfa, lim_states[0]))
        break;
      // No path reaches the start: try the nearest earlier accepting end.
      for (;;) {
        --match_last;
        if (match_last < 0) return REG_NOMATCH;
        const re_dfastate_t *st = mctx->state_log[match_last];
        if (st != nullptr && st->halt) {
          halt_node = check_halt_state_context(preg, st, mctx, match_last);
          if (halt_node) break;
        }
      }
    }
    err = prune_detail::merge_state_array(mctx->cache, sifted_states.get(), lim_states.get(),
                                          match_last + 1);
    if (err != REG_NOERROR) return err;
  } else {
    prune_detail::sift_ctx_init(&sctx, sifted_states.get(), nullptr, halt_node, match_last);
    err = prune_detail::sift_states_backward(preg, mctx, &sctx);
    re_node_set_free(&sctx.limits);
    re_node_set_free(&sctx.scratch);
    if (err != REG_NOERROR) return err;
  }
  re_free(mctx->state_log);
  mctx->state_log = sifted_states.release();
  mctx->last_node = halt_node;
  mctx->match_last = match_last;
  return REG_NOERROR;
}

}  // namespace posre
