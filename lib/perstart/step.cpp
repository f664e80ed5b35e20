// The step function of the per-start engine and the transition tables it
// follows.  A state's transition table is indexed by the byte class of the
// processed byte (the compiled pattern's byte model, bytes/bytes.h): one
// entry per class, two when a word boundary matters (the second half after
// a word character).  Bytes of one class are accepted by the same nodes and
// give the same context, so one entry serves them all.  The table is built
// on the first exit from the state by grouping the state's nodes by the
// bytes they accept; it lives in the search's DFA cache (dfa/dfa.cpp) and
// is charged to its budget.  Nodes that consume multi-byte characters
// cannot go through a byte-indexed table: the step writes their successor
// states ahead into the search's state log, where a later step merges them
// with what it reaches itself.  Also here: the halt and single-node
// acceptance tests the matcher files share.
//
// Cost: two table lookups per byte (class, then successor) once the
// tables exist; a table build is linear in the state's size times the
// number of byte groups.
//
// Tested by tests/state_test.cpp (tables), tests/search_test.cpp and
// tests/search_alloc_test.cpp (transitions through the search entry
// points).

#include "perstart/perstart.h"

#include <assert.h>
#include <limits.h>

#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// Small helpers.
// ---------------------------------------------------------------------------

namespace step_detail {
namespace {

// True when every element of `sub` is in `super` (both sorted).
static bool node_set_includes(const re_node_set *super, const re_node_set *sub) noexcept {
  if (sub->nelem > super->nelem) return false;
  int i = 0;
  for (int j = 0; j < sub->nelem; ++j) {
    while (i < super->nelem && super->elems[i] < sub->elems[j]) ++i;
    if (i == super->nelem || super->elems[i] != sub->elems[j]) return false;
    ++i;
  }
  return true;
}

// The state for the union of `a` (non-empty) and `b` (may be null) in
// `context`.  When one set contains the other the larger one is looked up
// directly; a small union is formed on the stack (state lookup and creation
// only read the set, and creation copies it), so this step of the matching
// loop allocates nothing unless a new state is made or the union is large.
// *err is always written.
static re_dfastate_t *acquire_union_state(reg_errcode_t *err, re_dfa_cache_t *cache,
                                          const re_node_set *a, const re_node_set *b,
                                          unsigned int context) noexcept {
  *err = REG_NOERROR;
  if (b == nullptr || b->nelem == 0 || node_set_includes(a, b))
    return re_acquire_state_context(err, cache, a, context);
  if (node_set_includes(b, a)) return re_acquire_state_context(err, cache, b, context);
  constexpr int SMALL_UNION = 128;
  if (a->nelem + b->nelem <= SMALL_UNION) {
    int elems[SMALL_UNION];
    int n = 0, i = 0, j = 0;
    while (i < a->nelem && j < b->nelem) {
      if (a->elems[i] < b->elems[j])
        elems[n++] = a->elems[i++];
      else if (b->elems[j] < a->elems[i])
        elems[n++] = b->elems[j++];
      else
        elems[n++] = a->elems[i++], ++j;
    }
    while (i < a->nelem) elems[n++] = a->elems[i++];
    while (j < b->nelem) elems[n++] = b->elems[j++];
    const re_node_set view = {SMALL_UNION, n, elems};
    return re_acquire_state_context(err, cache, &view, context);
  }
  re_node_set both;
  *err = re_node_set_init_union(&both, a, b);
  if (*err != REG_NOERROR) {
    re_node_set_free(&both);
    return nullptr;
  }
  re_dfastate_t *state = re_acquire_state_context(err, cache, &both, context);
  re_node_set_free(&both);
  return state;
}

}  // namespace
}  // namespace step_detail

int check_halt_state_context(const regex_t *preg, const re_dfastate_t *state,
                             const re_match_context_t *mctx, int idx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  unsigned int context = re_string_context_at(mctx->input, idx, mctx->eflags, preg);
  for (int i = 0; i < state->nodes.nelem; ++i)
    if (check_halt_node_context(dfa, state->nodes.elems[i], context))
      return state->nodes.elems[i];
  return 0;
}

// ---------------------------------------------------------------------------
// Single-node acceptance tests.
// ---------------------------------------------------------------------------

int check_node_accept(const regex_t *preg, const re_token_t *node,
                      const re_match_context_t *mctx, int idx) noexcept {
  const re_string_t *input = mctx->input;
  // No byte exists (or has been built) there.
  if (idx < 0 || idx >= input->valid_len) return 0;
  if (node->constraint) {
    unsigned int context = re_string_context_at(input, idx, mctx->eflags, preg);
    if (next_constraint_unmet(node->constraint, context)) return 0;
  }
  unsigned char ch = re_string_byte_at(input, idx);
  switch (node->type) {
    case CHARACTER:
      return node->opr.c == ch;
    case SIMPLE_BRACKET:
      return bitset_contain(node->opr.sbcset, ch);
    case OP_PERIOD:
      return period_accepts_byte(preg->syntax, ch) ? 1 : 0;
    default:
      return 0;
  }
}

int check_node_accept_bytes(const regex_t *preg, int node_idx, const re_string_t *input,
                            int str_idx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  const re_token_t *node = &dfa->nodes[node_idx];
  // Only built characters can be accepted.
  if (str_idx < 0 || str_idx >= input->valid_len) return 0;
  int char_len = re_string_char_size_at(input, str_idx);
  if (node->type == OP_PERIOD) {
    if (char_len <= 1) return 0;
    unsigned char ch = re_string_byte_at(input, str_idx);
    return period_accepts_byte(preg->syntax, ch) ? char_len : 0;
  }
  // Collating elements are single bytes, so only a multi-byte character
  // can be accepted here.
  if (char_len <= 1) return 0;
  if (node->type != COMPLEX_BRACKET) return 0;

  return charset_accepts(node->opr.mbcset, re_string_wchar_at(input, str_idx)) ? char_len : 0;
}

// ---------------------------------------------------------------------------
// Transition tables.
// ---------------------------------------------------------------------------

// Groups the byte-consuming nodes of `state` by the bytes they accept.  On
// return, groups 0..result-1 have disjoint, non-empty byte sets in
// dests_ch[j] and the nodes accepting every one of those bytes in
// dests_node[j] (owned by the caller from then on).  -1: allocation failure,
// nothing left allocated.
int group_nodes_into_DFAstates(const regex_t *preg, const re_dfastate_t *state,
                               re_node_set *dests_node, bitset *dests_ch) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  const re_node_set *cur_nodes = &state->nodes;
  int ndests = 0;
  bitset accepts;

  for (int i = 0; i < cur_nodes->nelem; ++i) {
    const int node_idx = cur_nodes->elems[i];
    const re_token_t *node = &dfa->nodes[node_idx];
    const int type = node->type;
    const unsigned int constraint = node->constraint;

    bitset_empty(accepts);
    if (type == CHARACTER) {
      bitset_set(accepts, node->opr.c);
    } else if (type == SIMPLE_BRACKET) {
      bitset_merge(accepts, node->opr.sbcset);
    } else if (type == OP_PERIOD) {
      if (dfa->mb_cur_max > 1)
        bitset_merge(accepts, dfa->sb_char);
      else
        bitset_set_all(accepts);
      for (unsigned char c : {static_cast<unsigned char>('\n'), static_cast<unsigned char>('\0')})
        if (!period_accepts_byte(preg->syntax, c)) bitset_clear(accepts, c);
    } else {
      continue;
    }

    // Next-position constraints, applied to the whole byte set.
    if (constraint) {
      if (constraint & CONSTRAINT_NEXT_NEWLINE) {
        // Without newline anchors only the end of the subject is a line
        // end, and no byte leads there: the node accepts nothing.
        if (!preg->newline_anchor) continue;
        bool accepts_newline = bitset_contain(accepts, '\n');
        bitset_empty(accepts);
        if (!accepts_newline) continue;
        bitset_set(accepts, '\n');
      }
      if (constraint & CONSTRAINT_NEXT_ENDBUF) continue;
      if (constraint & CONSTRAINT_NEXT_WORD) {
        if (type == CHARACTER && !node->word_char) continue;
        bitset_word_t any_set = 0;
        if (dfa->mb_cur_max > 1) {
          for (int k = 0; k < BITSET_WORDS; ++k)
            any_set |= (accepts[k] &= (dfa->bytes.word[k] | ~dfa->sb_char[k]));
        } else {
          for (int k = 0; k < BITSET_WORDS; ++k) any_set |= (accepts[k] &= dfa->bytes.word[k]);
        }
        if (!any_set) continue;
      }
      if (constraint & CONSTRAINT_NEXT_NOTWORD) {
        if (type == CHARACTER && node->word_char) continue;
        bitset_word_t any_set = 0;
        if (dfa->mb_cur_max > 1) {
          for (int k = 0; k < BITSET_WORDS; ++k)
            any_set |= (accepts[k] &= ~(dfa->bytes.word[k] & dfa->sb_char[k]));
        } else {
          for (int k = 0; k < BITSET_WORDS; ++k) any_set |= (accepts[k] &= ~dfa->bytes.word[k]);
        }
        if (!any_set) continue;
      }
    }

    // Distribute the accepted bytes over the existing groups, splitting a
    // group whose bytes are only partly accepted.
    int j;
    for (j = 0; j < ndests; ++j) {
      if (type == CHARACTER && !bitset_contain(dests_ch[j], node->opr.c)) continue;
      bitset intersec, remains;
      bitset_word_t has_intersec = 0, not_subset = 0, not_consumed = 0;
      for (int k = 0; k < BITSET_WORDS; ++k) has_intersec |= intersec[k] = accepts[k] & dests_ch[j][k];
      if (!has_intersec) continue;
      for (int k = 0; k < BITSET_WORDS; ++k) {
        not_subset |= remains[k] = ~accepts[k] & dests_ch[j][k];
        not_consumed |= accepts[k] = accepts[k] & ~dests_ch[j][k];
      }
      if (not_subset) {
        // Groups are disjoint and non-empty, so there are never more than 256.
        assert(ndests < 256);
        bitset_copy(dests_ch[ndests], remains);
        bitset_copy(dests_ch[j], intersec);
        if (re_node_set_init_copy(&dests_node[ndests], &dests_node[j]) != REG_NOERROR)
          goto error_return;
        ++ndests;
      }
      if (re_node_set_insert(&dests_node[j], node_idx) < 0) goto error_return;
      if (!not_consumed) break;
    }
    if (j == ndests) {
      assert(ndests < 256);
      bitset_copy(dests_ch[ndests], accepts);
      if (re_node_set_init_1(&dests_node[ndests], node_idx) != REG_NOERROR) goto error_return;
      ++ndests;
    }
  }
  return ndests;

error_return:
  for (int j = 0; j < ndests; ++j) re_node_set_free(&dests_node[j]);
  return -1;
}

namespace step_detail {
namespace {

// Workspace of one table build: room for the most groups there can be.
struct trtable_workspace {
  re_node_set dests_node[256];
  bitset dests_ch[256];
};

}  // namespace
}  // namespace step_detail

re_dfastate_t **build_trtable(const regex_t *preg, re_dfa_cache_t *cache,
                              re_dfastate_t *state) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  step_detail::trtable_workspace *ws = re_malloc<step_detail::trtable_workspace>(1);
  if (ws == nullptr) return nullptr;
  state->word_trtable = 0;

  const int ndests = group_nodes_into_DFAstates(preg, state, ws->dests_node, ws->dests_ch);
  if (ndests <= 0) {
    re_free(ws);
    if (ndests < 0) return nullptr;
    // Nothing is accepted: every byte leads nowhere.
    const size_t n = static_cast<size_t>(dfa->bytes.nclasses);
    state->trtable = re_calloc<re_dfastate_t *>(n);
    if (state->trtable != nullptr) cache_charge(cache, n * sizeof(re_dfastate_t *));
    return state->trtable;
  }

  const re_byte_model *bytes = &dfa->bytes;
  const int nclasses = bytes->nclasses;
  re_dfastate_t **trtable = nullptr;
  re_dfastate_t **dest_states = nullptr;
  re_node_set follows;
  re_node_set_init_empty(&follows);
  bool need_word_trtable = false;
  bitset acceptable;
  bitset_empty(acceptable);
  reg_errcode_t err = re_node_set_alloc(&follows, ndests + 1);
  if (err != REG_NOERROR) goto out;
  dest_states = re_malloc<re_dfastate_t *>(static_cast<size_t>(ndests) * 3);
  if (dest_states == nullptr) goto out;
  {
    re_dfastate_t **dest_states_word = dest_states + ndests;
    re_dfastate_t **dest_states_nl = dest_states_word + ndests;

    for (int i = 0; i < ndests; ++i) {
      follows.nelem = 0;
      const re_node_set *group = &ws->dests_node[i];
      for (int j = 0; j < group->nelem; ++j) {
        int next_node = dfa->nexts[group->elems[j]];
        if (next_node != -1) {
          err = re_node_set_merge(&follows, &dfa->eclosures[next_node]);
          if (err != REG_NOERROR) goto out;
        }
      }
      err = REG_NOERROR;
      dest_states[i] = re_acquire_state_context(&err, cache, &follows, 0);
      if (dest_states[i] == nullptr && err != REG_NOERROR) goto out;
      if (dest_states[i] != nullptr && dest_states[i]->has_constraint) {
        dest_states_word[i] = re_acquire_state_context(&err, cache, &follows, CTX_WORD);
        if (dest_states_word[i] == nullptr && err != REG_NOERROR) goto out;
        if (dest_states[i] != dest_states_word[i] && dfa->mb_cur_max > 1)
          need_word_trtable = true;
        dest_states_nl[i] = re_acquire_state_context(&err, cache, &follows, CTX_NEWLINE);
        if (dest_states_nl[i] == nullptr && err != REG_NOERROR) goto out;
      } else {
        dest_states_word[i] = dest_states[i];
        dest_states_nl[i] = dest_states[i];
      }
      bitset_merge(acceptable, ws->dests_ch[i]);
    }

    // The groups' byte sets are disjoint and each is a union of byte
    // classes, so each class of `acceptable` belongs to exactly one group:
    // fill the table group by group (a class's bytes all write the same
    // entry).
    trtable = re_calloc<re_dfastate_t *>(need_word_trtable ? 2 * nclasses : nclasses);
    if (trtable == nullptr) goto out;
    for (int i = 0; i < ndests; ++i) {
      const bitset_word_t *ch = ws->dests_ch[i];
      for (int w = 0; w < BITSET_WORDS; ++w) {
        bitset_word_t bits = ch[w];
        while (bits) {
          const int b = w * BITSET_WORD_BITS + __builtin_ctz(bits);
          bits &= bits - 1;
          const int k = bytes->byte_class[b];
          if (need_word_trtable) {
            trtable[k] = dest_states[i];
            trtable[k + nclasses] = dest_states_word[i];
          } else {
            trtable[k] = byte_model_word(bytes, static_cast<unsigned char>(b))
                             ? dest_states_word[i]
                             : dest_states[i];
          }
        }
      }
    }
    // A newline leads to the newline-context state only where newlines
    // are line boundaries; otherwise it is an ordinary non-word byte.  The
    // newline is a class of its own.
    if (preg->newline_anchor && bitset_contain(acceptable, '\n')) {
      const int k = bytes->byte_class[static_cast<unsigned char>('\n')];
      for (int i = 0; i < ndests; ++i) {
        if (bitset_contain(ws->dests_ch[i], '\n')) {
          trtable[k] = dest_states_nl[i];
          if (need_word_trtable) trtable[k + nclasses] = dest_states_nl[i];
          break;
        }
      }
    }
  }

out:
  for (int i = 0; i < ndests; ++i) re_node_set_free(&ws->dests_node[i]);
  re_free(ws);
  re_node_set_free(&follows);
  re_free(dest_states);
  if (trtable != nullptr) {
    state->word_trtable = need_word_trtable ? 1 : 0;
    state->trtable = trtable;
    cache_charge(cache, static_cast<size_t>(need_word_trtable ? 2 * nclasses : nclasses) *
                            sizeof(re_dfastate_t *));
  }
  return trtable;
}

// ---------------------------------------------------------------------------
// One step of the DFA.
// ---------------------------------------------------------------------------

// Before the byte at the current index is read: the nodes of `pstate` that
// accept a whole multi-byte character there record, in the state log, the
// state they lead to at the character's end.
reg_errcode_t transit_state_mb(const regex_t *preg, const re_dfastate_t *pstate,
                               re_match_context_t *mctx) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  re_string_t *input = mctx->input;
  if (mctx->state_log == nullptr) return REG_NOERROR;  // nowhere to record
  for (int i = 0; i < pstate->nodes.nelem; ++i) {
    const int cur_node_idx = pstate->nodes.elems[i];
    const re_token_t *node = &dfa->nodes[cur_node_idx];
    const int cur_idx = re_string_cur_idx(input);
    if (node->constraint) {
      unsigned int context = re_string_context_at(input, cur_idx, mctx->eflags, preg);
      if (next_constraint_unmet(node->constraint, context)) continue;
    }
    if (node->type != OP_PERIOD && node->type != COMPLEX_BRACKET) continue;
    const int naccepted = check_node_accept_bytes(preg, cur_node_idx, input, cur_idx);
    if (naccepted == 0) continue;
    const int next_node = dfa->nexts[cur_node_idx];
    if (next_node < 0) continue;

    const int dest_idx = cur_idx + naccepted;
    if (mctx->max_mb_elem_len < naccepted) mctx->max_mb_elem_len = naccepted;
    reg_errcode_t err = clean_state_log_if_need(mctx, dest_idx);
    if (err != REG_NOERROR) return err;

    const re_node_set *new_nodes = &dfa->eclosures[next_node];
    re_dfastate_t *dest_state = mctx->state_log[dest_idx];
    unsigned int context = re_string_context_at(input, dest_idx - 1, mctx->eflags, preg);
    re_dfastate_t *result;
    if (dest_state == nullptr) {
      err = REG_NOERROR;
      result = re_acquire_state_context(&err, mctx->cache, new_nodes, context);
    } else {
      result = step_detail::acquire_union_state(&err, mctx->cache, dest_state->entrance_nodes,
                                                new_nodes, context);
    }
    mctx->state_log[dest_idx] = result;
    if (result == nullptr && err != REG_NOERROR) return err;
  }
  return REG_NOERROR;
}

re_dfastate_t *transit_state(reg_errcode_t *err, const regex_t *preg,
                             re_match_context_t *mctx, re_dfastate_t *state) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  re_string_t *input = mctx->input;

  // Make sure the byte to read, and the one after it, are built.
  {
    const int next_char_idx = re_string_cur_idx(input) + 1;
    if (next_char_idx >= input->bufs_len ||
        (next_char_idx >= input->valid_len && input->valid_len < input->len)) {
      *err = extend_buffers(mctx);
      if (*err != REG_NOERROR) return nullptr;
    }
  }
  *err = REG_NOERROR;

  re_dfastate_t *next_state;
  if (state == nullptr) {
    // Between a state and a position that a multi-byte character or a
    // back-reference recorded ahead.
    re_string_skip_bytes(input, 1);
    next_state = nullptr;
  } else {
    if (state->accept_mb) {
      *err = transit_state_mb(preg, state, mctx);
      if (*err != REG_NOERROR) return nullptr;
    }
    const int k = dfa->bytes.byte_class[re_string_fetch_byte(input)];
    re_dfastate_t **trtable = state->trtable;
    if (trtable == nullptr) {
      trtable = build_trtable(preg, mctx->cache, state);
      if (trtable == nullptr) {
        *err = REG_ESPACE;
        return nullptr;
      }
    }
    if (state->word_trtable) {
      unsigned int context =
          re_string_context_at(input, re_string_cur_idx(input) - 1, mctx->eflags, preg);
      next_state = (context & CTX_WORD) ? trtable[k + dfa->bytes.nclasses] : trtable[k];
    } else {
      next_state = trtable[k];
    }
  }

  if (mctx->state_log != nullptr) {
    const int cur_idx = re_string_cur_idx(input);
    if (cur_idx > mctx->state_log_top) {
      mctx->state_log[cur_idx] = next_state;
      mctx->state_log_top = cur_idx;
    } else if (mctx->state_log[cur_idx] == nullptr) {
      mctx->state_log[cur_idx] = next_state;
    } else {
      // Something arrived here ahead of us: merge it in.
      const re_dfastate_t *logged = mctx->state_log[cur_idx];
      unsigned int context = re_string_context_at(input, cur_idx - 1, mctx->eflags, preg);
      next_state = step_detail::acquire_union_state(err, mctx->cache, logged->entrance_nodes,
                                       next_state ? next_state->entrance_nodes : nullptr,
                                       context);
      mctx->state_log[cur_idx] = next_state;
      if (next_state == nullptr && *err != REG_NOERROR) return nullptr;
      *err = REG_NOERROR;
    }
  }

  if (dfa->nbackref > 0 && next_state != nullptr) {
    const int cur_idx = re_string_cur_idx(input);
    *err = check_subexp_matching_top(dfa, mctx, &next_state->nodes, cur_idx);
    if (*err != REG_NOERROR) return nullptr;
    if (next_state->has_backref) {
      *err = transit_state_bkref(preg, &next_state->nodes, mctx);
      if (*err != REG_NOERROR) return nullptr;
      // Resolution may have merged more nodes into this position.
      next_state = mctx->state_log[cur_idx];
    }
  }
  return next_state;
}

}  // namespace posre
