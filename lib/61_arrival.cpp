// The matcher, in two sections: the search entry points, search driver and
// state transitions; then back-references, arrival walks, pruning of the
// state log and sub-match registers.  Each section opens with its own
// description.
//
// The search driver, the DFA transitions and the search entry points.
//
// re_search_internal tries candidate start positions one by one (forwards or
// backwards), skipping with the fastmap those whose first byte cannot begin a
// match, and runs check_matching from each: a DFA simulation that consumes
// one byte per step through the current state's transition table.  A table
// is built on the first exit from a state (build_trtable) by grouping the
// state's NFA nodes by the bytes they accept, and is kept with the state for
// every later search.  Multi-byte characters and back-references cannot go
// through a byte-indexed table: their successor states are written ahead
// into the state log, and the driver merges them in when it gets there.
// When group positions or back-references are involved, the log is pruned
// and the registers are filled by the code in the second half of this file.
//
// Cost: one table lookup per byte and start position once the tables exist;
// a table build is linear in the state's size times the number of groups.
// Worst case O(n^2) for n subject bytes (every start position may scan to
// the end).  Backward searches in multi-byte locales rescan the subject from
// its start at every candidate position.  No position may be matched beyond
// `stop`; a subject longer than INT_MAX bytes is not searched at all.
//
// Tested by tests/search_test.cpp (behaviour of every entry point) and
// tests/search_alloc_test.cpp (allocation failures during searches).

#include "regex_internal.h"

#include <assert.h>
#include <limits.h>

#include <algorithm>

namespace posre {

// Empty node set for the pruning code; made empty by every search.
re_node_set empty_set;

// ---------------------------------------------------------------------------
// Small helpers.
// ---------------------------------------------------------------------------

static inline re_dfa_t *pattern_dfa(const regex_t *preg) noexcept {
  return reinterpret_cast<re_dfa_t *>(preg->buffer);
}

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
static re_dfastate_t *acquire_union_state(reg_errcode_t *err, const re_dfa_t *dfa,
                                          const re_node_set *a, const re_node_set *b,
                                          unsigned int context) noexcept {
  *err = REG_NOERROR;
  if (b == nullptr || b->nelem == 0 || node_set_includes(a, b))
    return re_acquire_state_context(err, dfa, a, context);
  if (node_set_includes(b, a)) return re_acquire_state_context(err, dfa, b, context);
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
    return re_acquire_state_context(err, dfa, &view, context);
  }
  re_node_set both;
  *err = re_node_set_init_union(&both, a, b);
  if (*err != REG_NOERROR) {
    re_node_set_free(&both);
    return nullptr;
  }
  re_dfastate_t *state = re_acquire_state_context(err, dfa, &both, context);
  re_node_set_free(&both);
  return state;
}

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
// Halt tests.
// ---------------------------------------------------------------------------

int check_halt_node_context(const re_dfa_t *dfa, int node, unsigned int context) noexcept {
  const re_token_t &tok = dfa->nodes[node];
  if (tok.type != END_OF_RE) return 0;
  if (tok.constraint == 0) return 1;
  return next_constraint_unmet(tok.constraint, context) ? 0 : 1;
}

int check_halt_state_context(const regex_t *preg, const re_dfastate_t *state,
                             const re_match_context_t *mctx, int idx) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  unsigned int context = re_string_context_at(mctx->input, idx, mctx->eflags, preg);
  for (int i = 0; i < state->nodes.nelem; ++i)
    if (check_halt_node_context(dfa, state->nodes.elems[i], context))
      return state->nodes.elems[i];
  return 0;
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
      if (ch == '\n' && !(preg->syntax & RE_PERIOD_MATCHES_NEWLINE)) return 0;
      if (ch == '\0' && (preg->syntax & RE_PERIOD_NOT_NUL)) return 0;
      return 1;
    default:
      return 0;
  }
}

int check_node_accept_bytes(const regex_t *preg, int node_idx, const re_string_t *input,
                            int str_idx) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  const re_token_t *node = &dfa->nodes[node_idx];
  // Only built characters can be accepted.
  if (str_idx < 0 || str_idx >= input->valid_len) return 0;
  int char_len = re_string_char_size_at(input, str_idx);
  if (node->type == OP_PERIOD) {
    if (char_len <= 1) return 0;
    unsigned char ch = re_string_byte_at(input, str_idx);
    if (ch == '\n' && !(preg->syntax & RE_PERIOD_MATCHES_NEWLINE)) return 0;
    if (ch == '\0' && (preg->syntax & RE_PERIOD_NOT_NUL)) return 0;
    return char_len;
  }
  int elem_len = re_string_elem_size_at(input, str_idx);
  if (elem_len <= 1 && char_len <= 1) return 0;
  if (node->type != COMPLEX_BRACKET) return 0;

  const re_charset_t *cset = node->opr.mbcset;
  int match_len = 0;
  if (cset->nmbchars || cset->nchar_classes || cset->nranges) {
    wint_t wc = re_string_wchar_at(input, str_idx);
    for (int i = 0; i < cset->nmbchars && match_len == 0; ++i)
      if (static_cast<wint_t>(cset->mbchars[i]) == wc) match_len = char_len;
    for (int i = 0; i < cset->nchar_classes && match_len == 0; ++i)
      if (iswctype(wc, cset->char_classes[i])) match_len = char_len;
    if (match_len == 0 && cset->nranges) {
      wchar_t cmp_buf[6] = {0, 0, 0, 0, 0, 0};
      cmp_buf[2] = static_cast<wchar_t>(wc);
      for (int i = 0; i < cset->nranges; ++i) {
        cmp_buf[0] = cset->range_starts[i];
        cmp_buf[4] = cset->range_ends[i];
        if (wcscoll(cmp_buf, cmp_buf + 2) <= 0 && wcscoll(cmp_buf + 2, cmp_buf + 4) <= 0) {
          match_len = char_len;
          break;
        }
      }
    }
  }
  if (!cset->non_match) return match_len;
  if (match_len > 0) return 0;
  return elem_len > char_len ? elem_len : char_len;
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
  const re_dfa_t *dfa = pattern_dfa(preg);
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
      if (!(preg->syntax & RE_PERIOD_MATCHES_NEWLINE)) bitset_clear(accepts, '\n');
      if (preg->syntax & RE_PERIOD_NOT_NUL) bitset_clear(accepts, '\0');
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
            any_set |= (accepts[k] &= (dfa->word_char[k] | ~dfa->sb_char[k]));
        } else {
          for (int k = 0; k < BITSET_WORDS; ++k) any_set |= (accepts[k] &= dfa->word_char[k]);
        }
        if (!any_set) continue;
      }
      if (constraint & CONSTRAINT_NEXT_NOTWORD) {
        if (type == CHARACTER && node->word_char) continue;
        bitset_word_t any_set = 0;
        if (dfa->mb_cur_max > 1) {
          for (int k = 0; k < BITSET_WORDS; ++k)
            any_set |= (accepts[k] &= ~(dfa->word_char[k] & dfa->sb_char[k]));
        } else {
          for (int k = 0; k < BITSET_WORDS; ++k) any_set |= (accepts[k] &= ~dfa->word_char[k]);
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

namespace {
// Workspace of one table build: room for the most groups there can be.
struct trtable_workspace {
  re_node_set dests_node[256];
  bitset dests_ch[256];
};
}  // namespace

re_dfastate_t **build_trtable(const regex_t *preg, re_dfastate_t *state) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  trtable_workspace *ws = re_malloc<trtable_workspace>(1);
  if (ws == nullptr) return nullptr;
  state->word_trtable = 0;

  const int ndests = group_nodes_into_DFAstates(preg, state, ws->dests_node, ws->dests_ch);
  if (ndests <= 0) {
    re_free(ws);
    if (ndests < 0) return nullptr;
    // Nothing is accepted: every byte leads nowhere.
    state->trtable = re_calloc<re_dfastate_t *>(256);
    return state->trtable;
  }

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
      dest_states[i] = re_acquire_state_context(&err, dfa, &follows, 0);
      if (dest_states[i] == nullptr && err != REG_NOERROR) goto out;
      if (dest_states[i] != nullptr && dest_states[i]->has_constraint) {
        dest_states_word[i] = re_acquire_state_context(&err, dfa, &follows, CTX_WORD);
        if (dest_states_word[i] == nullptr && err != REG_NOERROR) goto out;
        if (dest_states[i] != dest_states_word[i] && dfa->mb_cur_max > 1)
          need_word_trtable = true;
        dest_states_nl[i] = re_acquire_state_context(&err, dfa, &follows, CTX_NEWLINE);
        if (dest_states_nl[i] == nullptr && err != REG_NOERROR) goto out;
      } else {
        dest_states_word[i] = dest_states[i];
        dest_states_nl[i] = dest_states[i];
      }
      bitset_merge(acceptable, ws->dests_ch[i]);
    }

    // The groups' byte sets are disjoint, so each byte of `acceptable`
    // belongs to exactly one group: fill the table group by group.
    trtable = re_calloc<re_dfastate_t *>(need_word_trtable ? 512 : 256);
    if (trtable == nullptr) goto out;
    for (int i = 0; i < ndests; ++i) {
      const bitset_word_t *ch = ws->dests_ch[i];
      for (int w = 0; w < BITSET_WORDS; ++w) {
        bitset_word_t bits = ch[w];
        while (bits) {
          int b = w * BITSET_WORD_BITS + __builtin_ctz(bits);
          bits &= bits - 1;
          if (need_word_trtable) {
            trtable[b] = dest_states[i];
            trtable[b + 256] = dest_states_word[i];
          } else {
            trtable[b] = bitset_contain(dfa->word_char, b) ? dest_states_word[i] : dest_states[i];
          }
        }
      }
    }
    // A newline leads to the newline-context state only where newlines
    // are line boundaries; otherwise it is an ordinary non-word byte.
    if (preg->newline_anchor && bitset_contain(acceptable, '\n')) {
      for (int i = 0; i < ndests; ++i) {
        if (bitset_contain(ws->dests_ch[i], '\n')) {
          trtable[0x0A] = dest_states_nl[i];
          if (need_word_trtable) trtable[0x0A + 256] = dest_states_nl[i];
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
  const re_dfa_t *dfa = pattern_dfa(preg);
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
    if (node->type != OP_PERIOD && node->type != COMPLEX_BRACKET &&
        node->type != OP_UTF8_PERIOD)
      continue;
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
      result = re_acquire_state_context(&err, dfa, new_nodes, context);
    } else {
      result = acquire_union_state(&err, dfa, dest_state->entrance_nodes, new_nodes, context);
    }
    mctx->state_log[dest_idx] = result;
    if (result == nullptr && err != REG_NOERROR) return err;
  }
  return REG_NOERROR;
}

re_dfastate_t *transit_state(reg_errcode_t *err, const regex_t *preg,
                             re_match_context_t *mctx, re_dfastate_t *state) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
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
    const unsigned char ch = re_string_fetch_byte(input);
    re_dfastate_t **trtable = state->trtable;
    if (trtable == nullptr) {
      trtable = build_trtable(preg, state);
      if (trtable == nullptr) {
        *err = REG_ESPACE;
        return nullptr;
      }
    }
    if (state->word_trtable) {
      unsigned int context =
          re_string_context_at(input, re_string_cur_idx(input) - 1, mctx->eflags, preg);
      next_state = (context & CTX_WORD) ? trtable[ch + 256] : trtable[ch];
    } else {
      next_state = trtable[ch];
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
      next_state = acquire_union_state(err, dfa, logged->entrance_nodes,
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

// ---------------------------------------------------------------------------
// One match attempt.
// ---------------------------------------------------------------------------

// The initial state for the context before window index `idx`; null with
// *err set on failure.
static re_dfastate_t *acquire_init_state_context(reg_errcode_t *err, const regex_t *preg,
                                                 const re_match_context_t *mctx,
                                                 int idx) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  *err = REG_NOERROR;
  if (!dfa->init_state->has_constraint) return dfa->init_state;
  unsigned int context = re_string_context_at(mctx->input, idx - 1, mctx->eflags, preg);
  if (context & CTX_WORD) return dfa->init_state_word;
  if (context == 0) return dfa->init_state;
  if ((context & (CTX_NEWLINE | CTX_BEGBUF)) == (CTX_NEWLINE | CTX_BEGBUF))
    return dfa->init_state_begbuf;
  if (context & CTX_NEWLINE) return dfa->init_state_nl;
  if (context & CTX_BEGBUF) {
    // Start of the subject under REG_NOTBOL: no prepared state for that.
    re_dfastate_t *state =
        re_acquire_state_context(err, dfa, dfa->init_state->entrance_nodes, context);
    if (state == nullptr && *err == REG_NOERROR) *err = REG_ESPACE;
    return state;
  }
  return dfa->init_state;
}

// Runs the DFA from the current window start.  Result: the window index one
// past the end of the match (the longest one when fl_longest_match is set,
// else the first accepting position), -1 without a match, -2 on failure.
int check_matching(const regex_t *preg, re_match_context_t *mctx,
                   int fl_longest_match) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  re_string_t *input = mctx->input;
  reg_errcode_t err;
  int match_last = -1;
  int cur_str_idx = re_string_cur_idx(input);

  re_dfastate_t *cur_state = acquire_init_state_context(&err, preg, mctx, cur_str_idx);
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

// ---------------------------------------------------------------------------
// The search driver.
// ---------------------------------------------------------------------------

namespace {

// Everything one call of re_search_internal owns, released in one place.
struct search_resources {
  re_string_t input;
  re_match_context_t mctx;
  bool input_made = false;
  bool has_backrefs = false;

  ~search_resources() {
    re_free(mctx.state_log);
    mctx.state_log = nullptr;
    if (has_backrefs) match_ctx_free(&mctx);
    if (input_made) re_string_destruct(&input);
  }
};

// The processed byte at raw position `raw_idx`, moving the window there
// when it lies outside the part already built.  Positions at or beyond the
// end of the subject read as byte 0.
reg_errcode_t processed_byte_at(re_string_t *input, int raw_idx, int eflags,
                                const regex_t *preg, unsigned char *out) noexcept {
  int offset = raw_idx - input->raw_mbs_idx;
  if (offset < 0 || offset >= input->valid_raw_len) {
    reg_errcode_t err = re_string_reconstruct(input, raw_idx, eflags, preg);
    if (err != REG_NOERROR) return err;
    offset = raw_idx - input->raw_mbs_idx;
  }
  int idx = offset;
  if (input->offsets_needed && offset > 0) {
    // Case folding changed byte lengths: find the first processed byte that
    // comes from raw window index `offset` (offsets ascend).
    int lo = 0, hi = input->valid_len;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (input->offsets[mid] < offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    idx = lo;
  }
  *out = idx < input->valid_len ? re_string_byte_at(input, idx) : 0;
  return REG_NOERROR;
}

}  // namespace

reg_errcode_t re_search_internal(const regex_t *preg, const char *string, int length,
                                 int start, int range, int stop, size_t nmatch,
                                 regmatch_t pmatch[], int eflags) noexcept {
  const re_dfa_t *dfa = pattern_dfa(preg);
  if (preg->used == 0 || dfa == nullptr || dfa->init_state == nullptr ||
      dfa->init_state_word == nullptr || dfa->init_state_nl == nullptr ||
      dfa->init_state_begbuf == nullptr)
    return REG_NOMATCH;
  if (length < 0 || start < 0 || start > length) return REG_NOMATCH;
  // Keep every position the search may reach inside the subject.
  long long last_start = static_cast<long long>(start) + range;
  if (last_start > length) last_start = length;
  if (last_start < 0) last_start = 0;
  range = static_cast<int>(last_start - start);
  if (stop > length) stop = length;

  const char *fastmap = (preg->fastmap != nullptr && preg->fastmap_accurate && range != 0 &&
                         !preg->can_be_null)
                            ? preg->fastmap
                            : nullptr;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(preg->translate);

  // A pattern whose initial states are all empty can only match at the
  // subject's start (the begbuf state is the only live one).
  if (dfa->init_state->nodes.nelem == 0 && dfa->init_state_word->nodes.nelem == 0 &&
      (dfa->init_state_nl->nodes.nelem == 0 || !preg->newline_anchor)) {
    if (start != 0 && start + range != 0) return REG_NOMATCH;
    start = range = 0;
  }

  re_node_set_init_empty(&empty_set);
  search_resources res;
  memset(&res.mctx, 0, sizeof res.mctx);
  res.has_backrefs = dfa->nbackref > 0;
  re_match_context_t &mctx = res.mctx;
  re_string_t &input = res.input;
  const int fl_longest_match = (nmatch != 0 || dfa->nbackref != 0);

  memset(&input, 0, sizeof input);
  res.input_made = true;
  reg_errcode_t err =
      re_string_allocate(&input, string, length, dfa->nodes_len + 1, preg->translate,
                         (preg->syntax & RE_IGNORE_CASE) != 0, dfa);
  if (err != REG_NOERROR) return err;
  input.stop = stop;
  input.raw_stop = stop;

  if (dfa->nbackref > INT_MAX / 2) return REG_ESPACE;
  err = match_ctx_init(&mctx, eflags, &input, dfa->nbackref * 2);
  if (err != REG_NOERROR) return err;

  if (nmatch > 1 || dfa->has_mb_node || dfa->nbackref > 0) {
    mctx.state_log = re_calloc<re_dfastate_t *>(static_cast<size_t>(input.bufs_len) + 1);
    if (mctx.state_log == nullptr) return REG_ESPACE;
  }

  input.tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;

  const int incr = range < 0 ? -1 : 1;
  const int left_lim = range < 0 ? start + range : start;
  const int right_lim = range < 0 ? start : start + range;
  const bool sb = dfa->mb_cur_max == 1;
  const bool fast_translate =
      sb || !((preg->syntax & RE_IGNORE_CASE) || preg->translate != nullptr);
  const unsigned char *subject = reinterpret_cast<const unsigned char *>(string);

  bool matched = false;
  int match_first = start;
  for (;; match_first += incr) {
    if (match_first < left_lim || match_first > right_lim) break;

    if (fastmap != nullptr) {
      if (fast_translate && incr > 0) {
        while (match_first < right_lim) {
          unsigned char ch = subject[match_first];
          if (fastmap[t ? t[ch] : ch]) break;
          ++match_first;
        }
        if (match_first == right_lim) {
          unsigned char ch = match_first >= length ? 0 : subject[match_first];
          if (!fastmap[t ? t[ch] : ch]) break;
        }
      } else if (fast_translate) {
        while (match_first >= left_lim) {
          unsigned char ch = match_first >= length ? 0 : subject[match_first];
          if (fastmap[t ? t[ch] : ch]) break;
          --match_first;
        }
        if (match_first < left_lim) break;
      } else {
        bool found = false;
        for (;;) {
          unsigned char ch;
          err = processed_byte_at(&input, match_first, eflags, preg, &ch);
          if (err != REG_NOERROR) return err;
          if (fastmap[ch]) {
            found = true;
            break;
          }
          match_first += incr;
          if (match_first < left_lim || match_first > right_lim) break;
        }
        if (!found) break;
      }
    }

    err = re_string_reconstruct(&input, match_first, eflags, preg);
    if (err != REG_NOERROR) return err;

    // Never start inside a multi-byte character.
    if (!sb && !re_string_first_byte(&input, 0)) continue;

    mctx.state_log_top = mctx.nbkref_ents = mctx.max_mb_elem_len = 0;
    int match_last = check_matching(preg, &mctx, fl_longest_match);
    if (match_last == -2) return REG_ESPACE;
    if (match_last != -1) {
      mctx.match_last = match_last;
      if ((!preg->no_sub && nmatch > 1) || dfa->nbackref) {
        re_dfastate_t *pstate = mctx.state_log[match_last];
        mctx.last_node = check_halt_state_context(preg, pstate, &mctx, match_last);
      }
      if ((!preg->no_sub && nmatch > 1 && dfa->has_plural_match) || dfa->nbackref) {
        err = prune_impossible_nodes(preg, &mctx);
        if (err == REG_NOERROR) {
          matched = true;
          break;
        }
        if (err != REG_NOMATCH) return err;
        mctx.match_last = -1;
      } else {
        matched = true;
        break;
      }
    }
    match_ctx_clean(&mctx);
  }

  if (!matched) return REG_NOMATCH;

  if (nmatch > 0) {
    for (size_t reg_idx = 1; reg_idx < nmatch; ++reg_idx)
      pmatch[reg_idx].rm_so = pmatch[reg_idx].rm_eo = -1;
    pmatch[0].rm_so = 0;
    pmatch[0].rm_eo = mctx.match_last;

    if (!preg->no_sub && nmatch > 1) {
      err = set_regs(preg, &mctx, nmatch, pmatch, dfa->has_plural_match && dfa->nbackref > 0);
      if (err != REG_NOERROR) return err;
    }

    // Window indices to subject offsets.
    for (size_t reg_idx = 0; reg_idx < nmatch; ++reg_idx) {
      if (pmatch[reg_idx].rm_so == -1) continue;
      if (input.offsets_needed) {
        regoff_t *ends[2] = {&pmatch[reg_idx].rm_so, &pmatch[reg_idx].rm_eo};
        for (regoff_t *p : ends) {
          if (*p >= input.valid_len)
            *p = input.valid_raw_len + (*p - input.valid_len);
          else
            *p = input.offsets[*p];
        }
      }
      pmatch[reg_idx].rm_so += match_first;
      pmatch[reg_idx].rm_eo += match_first;
    }
  }
  return REG_NOERROR;
}

// ---------------------------------------------------------------------------
// Pattern-buffer search entry points.
// ---------------------------------------------------------------------------

// Copies the sub-matches into the caller's registers, managing their arrays
// as `regs_allocated` says.  Returns the new regs_allocated value; REGS_NONE
// (0) after an allocation failure, when the arrays have been released and
// the record emptied.
unsigned int re_copy_regs(re_registers *regs, const regmatch_t *pmatch, size_t nregs,
                          unsigned int regs_allocated) noexcept {
  unsigned int rval = REGS_GROWABLE;
  const size_t need_regs = nregs + 1;
  if (need_regs > UINT_MAX) return REGS_NONE;

  if (regs_allocated == REGS_NONE) {
    regs->start = re_malloc<regoff_t>(need_regs);
    regs->end = regs->start ? re_malloc<regoff_t>(need_regs) : nullptr;
    if (regs->start == nullptr || regs->end == nullptr) {
      re_free(regs->start);
      re_free(regs->end);
      regs->start = regs->end = nullptr;
      regs->num_regs = 0;
      return REGS_NONE;
    }
    regs->num_regs = static_cast<unsigned int>(need_regs);
  } else if (regs_allocated == REGS_GROWABLE) {
    if (need_regs > regs->num_regs) {
      regoff_t *new_start = re_realloc<regoff_t>(regs->start, need_regs);
      if (new_start != nullptr) regs->start = new_start;
      regoff_t *new_end = new_start ? re_realloc<regoff_t>(regs->end, need_regs) : nullptr;
      if (new_end != nullptr) regs->end = new_end;
      if (new_start == nullptr || new_end == nullptr) {
        // The arrays must not be used any more; release both.
        re_free(regs->start);
        re_free(regs->end);
        regs->start = regs->end = nullptr;
        regs->num_regs = 0;
        return REGS_NONE;
      }
      regs->num_regs = static_cast<unsigned int>(need_regs);
    }
  } else {
    assert(regs_allocated == REGS_CALLER_FIXED);
    assert(regs->num_regs >= nregs);
    rval = REGS_CALLER_FIXED;
  }

  size_t i;
  for (i = 0; i < nregs; ++i) {
    regs->start[i] = pmatch[i].rm_so;
    regs->end[i] = pmatch[i].rm_eo;
  }
  for (; i < regs->num_regs; ++i) regs->start[i] = regs->end[i] = -1;
  return rval;
}

// The common part of the pattern-buffer searches.  Returns the match start
// (or its length with ret_len), -1 without a match or on a failure inside
// the matcher, -2 when the result arrays cannot be allocated.
int re_search_stub(regex_t *bufp, const char *string, int length, int start, int range,
                   int stop, re_registers *regs, int ret_len) noexcept {
  if (length < 0 || start < 0 || start > length) return -1;
  // Matching never reads beyond the subject, whatever stop says.
  if (stop > length) stop = length;
  if (stop < 0) stop = 0;

  long long last_start = static_cast<long long>(start) + range;
  if (last_start > length)
    range = length - start;
  else if (last_start < 0)
    range = -start;

  const int eflags = (bufp->not_bol ? REG_NOTBOL : 0) | (bufp->not_eol ? REG_NOTEOL : 0);

  if (range > 0 && bufp->fastmap != nullptr && !bufp->fastmap_accurate)
    re_compile_fastmap(bufp);

  if (bufp->no_sub) regs = nullptr;

  size_t nregs;
  if (regs == nullptr) {
    nregs = 1;
  } else if (bufp->regs_allocated == REGS_CALLER_FIXED) {
    if (regs->num_regs >= bufp->re_nsub + 1) {
      nregs = bufp->re_nsub + 1;
    } else if (regs->num_regs > 0) {
      nregs = regs->num_regs;
    } else {
      nregs = 1;
      regs = nullptr;
    }
  } else {
    nregs = bufp->re_nsub + 1;
  }

  regmatch_t *pmatch = re_malloc<regmatch_t>(nregs);
  if (pmatch == nullptr) return -2;

  reg_errcode_t result =
      re_search_internal(bufp, string, length, start, range, stop, nregs, pmatch, eflags);

  int rval = 0;
  if (result != REG_NOERROR) {
    rval = -1;
  } else if (regs != nullptr) {
    bufp->regs_allocated = re_copy_regs(regs, pmatch, nregs, bufp->regs_allocated) & 3u;
    if (bufp->regs_allocated == REGS_NONE) rval = -2;
  }

  if (rval == 0) {
    if (ret_len) {
      assert(pmatch[0].rm_so == start);
      rval = pmatch[0].rm_eo - start;
    } else {
      rval = pmatch[0].rm_so;
    }
  }
  re_free(pmatch);
  return rval;
}

// Joins the two strings when both are non-empty and searches the result.
int re_search_2_stub(regex_t *bufp, const char *string1, int length1, const char *string2,
                     int length2, int start, int range, re_registers *regs, int stop,
                     int ret_len) noexcept {
  if (length1 < 0 || length2 < 0 || stop < 0) return -2;
  // The joined subject must be addressable with int offsets.
  if (static_cast<long long>(length1) + length2 > INT_MAX) return -2;
  const int len = length1 + length2;

  const char *str;
  char *joined = nullptr;
  if (length2 <= 0) {
    str = string1;
  } else if (length1 <= 0) {
    str = string2;
  } else {
    joined = re_malloc<char>(len);
    if (joined == nullptr) return -2;
    memcpy(joined, string1, length1);
    memcpy(joined + length1, string2, length2);
    str = joined;
  }
  int rval = re_search_stub(bufp, str, len, start, range, stop, regs, ret_len);
  re_free(joined);
  return rval;
}

}  // namespace posre

// ---------------------------------------------------------------------------
// Public entry points.
// ---------------------------------------------------------------------------

extern "C" int regexec(const regex_t *preg, const char *string, size_t nmatch,
                       regmatch_t pmatch[], int eflags) {
  const size_t length = strlen(string);
  // Offsets are 32-bit: a longer subject cannot be reported, so it is not
  // searched.
  if (length > static_cast<size_t>(INT_MAX)) return REG_NOMATCH;
  const int len = static_cast<int>(length);
  reg_errcode_t err;
  if (preg->no_sub)
    err = posre::re_search_internal(preg, string, len, 0, len, len, 0, nullptr, eflags);
  else
    err = posre::re_search_internal(preg, string, len, 0, len, len, nmatch, pmatch, eflags);
  return err != REG_NOERROR ? REG_NOMATCH : 0;
}

extern "C" int re_search(struct re_pattern_buffer *bufp, const char *string, int length,
                         int start, int range, struct re_registers *regs) {
  return posre::re_search_stub(bufp, string, length, start, range, length, regs, 0);
}

extern "C" int re_match(struct re_pattern_buffer *bufp, const char *string, int length,
                        int start, struct re_registers *regs) {
  return posre::re_search_stub(bufp, string, length, start, 0, length, regs, 1);
}

extern "C" int re_search_2(struct re_pattern_buffer *bufp, const char *string1, int length1,
                           const char *string2, int length2, int start, int range,
                           struct re_registers *regs, int stop) {
  return posre::re_search_2_stub(bufp, string1, length1, string2, length2, start, range, regs,
                                 stop, 0);
}

extern "C" int re_match_2(struct re_pattern_buffer *bufp, const char *string1, int length1,
                          const char *string2, int length2, int start,
                          struct re_registers *regs, int stop) {
  return posre::re_search_2_stub(bufp, string1, length1, string2, length2, start, 0, regs,
                                 stop, 1);
}

extern "C" void re_set_registers(struct re_pattern_buffer *bufp, struct re_registers *regs,
                                 unsigned num_regs, regoff_t *starts, regoff_t *ends) {
  if (num_regs) {
    bufp->regs_allocated = REGS_GROWABLE;
    regs->num_regs = num_regs;
    regs->start = starts;
    regs->end = ends;
  } else {
    bufp->regs_allocated = REGS_NONE;
    regs->num_regs = 0;
    regs->start = regs->end = nullptr;
  }
}

// ===========================================================================
// Back-references, arrival walks, pruning of the state log and sub-match
// registers: the parts of the matcher that a DFA state alone cannot answer.
//
// Back-reference resolution runs inside the forward pass.  Every place where
// a referenced group may open is recorded as a candidate start; at a
// back-reference node the candidate starts are paired with candidate ends
// (confirmed by an arrival walk that re-simulates the NFA from the start,
// cut at the group's boundary), the repeated text is compared byte by byte,
// and every usable pair becomes a cache entry whose follower state is logged
// where the repeated text ends.  Walks keep their states in paths owned by
// the candidate records and resume where they stopped, so asking about ever
// later positions costs one walk overall; a start whose walks have all
// stalled is retired.  After a match, the state log is sifted backwards from
// the halt node so that only nodes on a path to the match survive; a
// back-reference node survives only through a nested sift limited by one of
// its cache entries.  Finally the registers are read off by walking the
// pruned log forwards, with a fail stack when alternatives and
// back-references together make a choice revisable, or when a first walk
// finds no way through; a found match never loses its whole-match
// register to a failed walk.
//
// Cost: resolution is quadratic in the subject length in the worst case
// (each back-reference position may compare text against every earlier
// candidate end) and the cache may hold one entry per (position, start,
// end); nested sifts through chains of back-references cost the chain
// length times the sift length.  The work of one search is therefore
// bounded (BKREF_WORK_LIMIT, plus an allowance linear in the subject): past
// it the search ends with REG_ESPACE, as when memory runs out.  Nothing here
// recurses on the C++ stack: the empty-back-reference closure, the bounded
// closure of walks, the place computation of limits, the nested sifts and
// the register walk keep explicit stacks on the heap.  What it cannot do:
// it decides groups by this engine's rule (the DFA picks the match end, the
// registers follow the first path the pruned log admits), which is not
// always the POSIX subexpression rule, and pathological patterns (nested
// stars around referenced groups over long runs of one character) end in
// REG_ESPACE rather than an answer.
//
// Tested by tests/backref_test.cpp, tests/regs_test.cpp and
// tests/bkref_alloc_test.cpp.


namespace posre {

namespace {

inline const re_dfa_t *bkref_dfa_of(const regex_t *preg) noexcept {
  return reinterpret_cast<const re_dfa_t *>(preg->buffer);
}

inline bool bkref_is_mb_node_type(unsigned type) noexcept {
  return type == OP_PERIOD || type == COMPLEX_BRACKET || type == OP_UTF8_PERIOD;
}

inline bool bkref_state_contains(const re_dfastate_t *state, int node) noexcept {
  return state != nullptr && re_node_set_contains(&state->nodes, node);
}

// A stack of trivially copyable records that lives inline while small and
// moves to the heap when it outgrows N.  Growth failure is reported by
// push() returning false; the contents stay valid.
template <class T, int N>
class bkref_stack {
 public:
  bkref_stack() noexcept = default;
  bkref_stack(const bkref_stack &) = delete;
  bkref_stack &operator=(const bkref_stack &) = delete;
  ~bkref_stack() {
    if (data_ != inline_) re_free(data_);
  }
  bool push(const T &v) noexcept {
    if (size_ == cap_) {
      if (cap_ > INT32_MAX / 2) return false;
      int ncap = cap_ * 2;
      T *p;
      if (data_ == inline_) {
        p = re_malloc<T>(ncap);
        if (p == nullptr) return false;
        memcpy(static_cast<void *>(p), inline_, sizeof(T) * size_);
      } else {
        p = re_realloc<T>(data_, ncap);
        if (p == nullptr) return false;
      }
      data_ = p;
      cap_ = ncap;
    }
    data_[size_++] = v;
    return true;
  }
  void pop() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }
  T &top() noexcept { return data_[size_ - 1]; }
  T &operator[](int i) noexcept { return data_[i]; }
  int size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  T inline_[N];
  T *data_ = inline_;
  int size_ = 0;
  int cap_ = N;
};

// Bound on the back-reference work of one search, in units of roughly one
// walk step, cache entry scanned or sift step each (the register walk has
// a bound of the same size of its own).  The
// resolution, the walks and the sifts are polynomial, but of high degree on
// pathological patterns (stars around referenced groups, chains of
// back-references, over long runs of one character); past this bound the
// search gives up with REG_ESPACE, exactly as when memory runs out, instead
// of running for hours.  Ordinary uses stay orders of magnitude below it.
// Linear work (a few units per subject byte and NFA node) is always
// allowed on top, so long subjects with simple back-references are never
// cut short.
constexpr long long BKREF_WORK_LIMIT = 1LL << 24;

inline bool bkref_charge(const re_dfa_t *dfa, re_match_context_t *mctx, long long units) noexcept {
  mctx->bkref_work += units;
  if (mctx->bkref_work <= BKREF_WORK_LIMIT) return true;
  long long linear = 8LL * (mctx->input->raw_len + 1LL) * (dfa->nodes_len + 1LL);
  return mctx->bkref_work <= BKREF_WORK_LIMIT + linear;
}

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

// ---------------------------------------------------------------------------
// Cache of back-reference matches and the candidate records.
// ---------------------------------------------------------------------------

reg_errcode_t match_ctx_add_entry(re_match_context_t *mctx, int node, int str_idx, int from,
                                  int to) noexcept {
  if (mctx->nbkref_ents >= mctx->abkref_ents) {
    int old = mctx->abkref_ents;
    if (old > INT32_MAX / 2) return REG_ESPACE;
    int nalloc = old > 0 ? old * 2 : 2;
    re_backref_cache_entry *p = re_realloc<re_backref_cache_entry>(mctx->bkref_ents, nalloc);
    if (p == nullptr) return REG_ESPACE;
    memset(p + old, 0, sizeof(re_backref_cache_entry) * (nalloc - old));
    mctx->bkref_ents = p;
    mctx->abkref_ents = nalloc;
  }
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
  if (mctx->nsub_tops == mctx->asub_tops) {
    int n = mctx->nsub_tops;
    if (n > INT32_MAX / 2) return REG_ESPACE;
    int nalloc = n > 0 ? n * 2 : 2;
    re_sub_match_top_t **p = re_realloc<re_sub_match_top_t *>(mctx->sub_tops, nalloc);
    if (p == nullptr) return REG_ESPACE;
    mctx->sub_tops = p;
    mctx->asub_tops = nalloc;
  }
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
// Arrival walks.
// ---------------------------------------------------------------------------

namespace {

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

// Grows a path so that position idx has a slot; new slots are null.  The
// array grows geometrically and is charged to the search's work bound.
reg_errcode_t bkref_path_reach(const re_dfa_t *dfa, re_match_context_t *mctx,
                               state_array_t *path, int idx) noexcept {
  long long want = static_cast<long long>(idx) - path->base + 1;
  if (want <= path->alloc) return REG_NOERROR;
  long long grown = static_cast<long long>(path->alloc) * 2;
  long long nalloc = want > grown ? want : grown;
  if (nalloc < 8) nalloc = 8;
  if (nalloc > INT32_MAX || !bkref_charge(dfa, mctx, (nalloc - path->alloc) / 4))
    return REG_ESPACE;
  re_dfastate_t **p = re_realloc<re_dfastate_t *>(path->array, nalloc);
  if (p == nullptr) return REG_ESPACE;
  memset(p + path->alloc, 0, sizeof(re_dfastate_t *) * (nalloc - path->alloc));
  path->array = p;
  path->alloc = static_cast<int>(nalloc);
  return REG_NOERROR;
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
  re_dfastate_t *ns = re_acquire_state(&err, dfa, &nodes);
  re_node_set_free(&nodes);
  if (ns == nullptr && err != REG_NOERROR) return err;
  return bkref_path_set(dfa, mctx, path, idx, ns);
}

}  // namespace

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
// last_str (the walk's target) is not used.
reg_errcode_t expand_bkref_cache(const regex_t *preg, re_match_context_t *mctx,
                                 re_node_set *cur_nodes, int cur_str, int last_str,
                                 int subexp_num, int type, state_array_t *path) noexcept {
  (void)last_str;
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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

// Can last_node be active at last_str on a walk that starts with top_node
// alone at top_str and never passes the group boundary named by type?  The
// walk's states are kept in path, indexed from the walk's start, and a
// later walk over the same path resumes where this one stopped.
reg_errcode_t check_arrival(const regex_t *preg, re_match_context_t *mctx, state_array_t *path,
                            int top_node, int top_str, int last_node, int last_str,
                            int type) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
    if (err == REG_NOERROR) err = check_arrival_expand_ecl(dfa, &next_nodes, subexp_num, type);
    if (err == REG_NOERROR && next_nodes.nelem > 0)
      err = expand_bkref_cache(preg, mctx, &next_nodes, str_idx, last_str, subexp_num, type, path);
    if (err == REG_NOERROR) {
      cur_state = re_acquire_state_context(&err, dfa, &next_nodes, context);
      if (cur_state != nullptr || err == REG_NOERROR)
        err = bkref_path_set(dfa, mctx, path, str_idx, cur_state);
    }
  } else {
    // Resuming: only the state where the last walk stopped is rebuilt, to
    // take in cache entries added since.
    cur_state = bkref_path_get(path, str_idx);
    if (cur_state != nullptr && cur_state->has_backref) {
      err = re_node_set_init_copy(&next_nodes, &cur_state->nodes);
      if (err == REG_NOERROR && next_nodes.nelem > 0)
        err = expand_bkref_cache(preg, mctx, &next_nodes, str_idx, last_str, subexp_num, type,
                                 path);
      if (err == REG_NOERROR) {
        cur_state = re_acquire_state_context(&err, dfa, &next_nodes, context);
        if (cur_state != nullptr || err == REG_NOERROR)
          err = bkref_path_set(dfa, mctx, path, str_idx, cur_state);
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
      err = check_arrival_add_next_nodes(preg, dfa, mctx, str_idx, &cur_state->nodes, &next_nodes,
                                         path);
      if (err != REG_NOERROR) break;
    }
    ++str_idx;
    if (next_nodes.nelem > 0) {
      err = check_arrival_expand_ecl(dfa, &next_nodes, subexp_num, type);
      if (err != REG_NOERROR) break;
      err = expand_bkref_cache(preg, mctx, &next_nodes, str_idx, last_str, subexp_num, type, path);
      if (err != REG_NOERROR) break;
    }
    context = re_string_context_at(mctx->input, str_idx - 1, mctx->eflags, preg);
    cur_state = re_acquire_state_context(&err, dfa, &next_nodes, context);
    if (cur_state == nullptr && err != REG_NOERROR) break;
    err = bkref_path_set(dfa, mctx, path, str_idx, cur_state);
    null_cnt = cur_state == nullptr ? null_cnt + 1 : 0;
  }
  re_node_set_free(&next_nodes);
  if (err != REG_NOERROR) return err;

  path->next_idx = str_idx;
  path->null_run = null_cnt;
  if (bkref_state_contains(bkref_path_get(path, last_str), last_node)) return REG_NOERROR;
  return REG_NOMATCH;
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

namespace {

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

}  // namespace

// Adds the cache entries of bkref_node at bkref_str_idx.  Byte offsets are
// kept as integers: the buffer may move whenever it is extended.
reg_errcode_t get_subexp(const regex_t *preg, re_match_context_t *mctx, int bkref_node,
                         int bkref_str_idx) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);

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

// Resolves the back-reference nodes of nodes at the current position and
// logs their followers.  An empty back-reference that makes the state at
// this position grow brings new nodes into play at the same position; they
// are handled before the remaining entries, on an explicit stack (depth at
// most the number of NFA nodes, since each level needs the state to grow).
reg_errcode_t transit_state_bkref(const regex_t *preg, const re_node_set *nodes,
                                  re_match_context_t *mctx) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
      reg_errcode_t err = get_subexp(preg, mctx, node, cur_str_idx);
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
        ns = re_acquire_state_context(&err, dfa, new_dest_nodes, context);
      } else {
        re_node_set union_set;
        err = re_node_set_init_union(&union_set, dest_state->entrance_nodes, new_dest_nodes);
        if (err != REG_NOERROR) {
          re_node_set_free(&union_set);
          return err;
        }
        ns = re_acquire_state_context(&err, dfa, &union_set, context);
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

// ---------------------------------------------------------------------------
// Pruning: backward sifts of the state log.
// ---------------------------------------------------------------------------

void sift_ctx_init(re_sift_context_t *sctx, re_dfastate_t **sifted_sts,
                   re_dfastate_t **limited_sts, int last_node, int last_str_idx,
                   int check_subexp) noexcept {
  sctx->sifted_states = sifted_sts;
  sctx->limited_states = limited_sts;
  sctx->last_node = last_node;
  sctx->last_str_idx = last_str_idx;
  sctx->check_subexp = check_subexp;
  sctx->cur_bkref = -1;
  sctx->cls_subexp_idx = -1;
  re_node_set_init_empty(&sctx->limits);
  re_node_set_init_empty(&sctx->scratch);
}

reg_errcode_t merge_state_array(const re_dfa_t *dfa, re_dfastate_t **dst, re_dfastate_t **src,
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
      re_dfastate_t *ns = re_acquire_state(&err, dfa, &merged);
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

namespace {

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
  return bkref_calc_pos(dfa, mctx, limit, eclosures, subexp_idx, from_node, str_idx, &work);
}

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

}  // namespace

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
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
  re_dfastate_t *st = re_acquire_state(&err, dfa, dest_nodes);
  if (st == nullptr && err != REG_NOERROR) return err;
  sctx->sifted_states[str_idx] = st;
  return REG_NOERROR;
}

namespace {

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

}  // namespace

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
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
      reg_errcode_t err = merge_state_array(dfa, sctx->limited_states + low,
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
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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

namespace {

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

reg_errcode_t prune_impossible_nodes(const regex_t *preg, re_match_context_t *mctx) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);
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
      sift_ctx_init(&sctx, sifted_states.get(), lim_states.get(), halt_node, match_last, 0);
      err = sift_states_backward(preg, mctx, &sctx);
      re_node_set_free(&sctx.limits);
      re_node_set_free(&sctx.scratch);
      if (err != REG_NOERROR) return err;
      if (bkref_reaches_start(dfa, sifted_states[0]) || bkref_reaches_start(dfa, lim_states[0]))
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
    err = merge_state_array(dfa, sifted_states.get(), lim_states.get(), match_last + 1);
    if (err != REG_NOERROR) return err;
  } else {
    sift_ctx_init(&sctx, sifted_states.get(), nullptr, halt_node, match_last, 0);
    err = sift_states_backward(preg, mctx, &sctx);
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

// ---------------------------------------------------------------------------
// Registers.
//
// The walk keeps three arrays of nregs registers in one block: the
// registers it reports, prev_idx_match (the reported registers as they
// were when a group last closed after a non-empty match), and the actual
// registers (every group's last iteration as the walk passed it).  The
// reported registers follow the rule that an empty pass of an optional
// group gives back its last non-empty match (so that (a?)* reports the
// last "a"); a back-reference, though, repeats what its group really
// matched last, empty pass included, which is what the forward pass and
// the pruning assumed.  Checking back-references against the reported
// registers would reject the only paths of patterns such as \(b*\)*\1\1 on
// "bb", whose match needs the empty last pass.
// ---------------------------------------------------------------------------

namespace {

constexpr int BKREF_REG_ARRAYS = 3;

// Notes a pass through node since the last consumed byte.  With a
// pass_limit, eps_via_nodes holds a node once per pass (insertion keeps
// duplicates side by side) and the pass that would exceed the limit fails
// (0); this bounds the search of a walk with a fail stack, since a choice
// point restored from the stack carries the counts with it.  Without a
// limit (0) eps_via_nodes holds each node once, 0 means the node was passed
// before, and the walk goes on: nested repetitions of groups that may match
// nothing (((a*)*)* on "a") pass the same node once per enclosing group
// that takes an empty pass.  Circling is then stopped by the guard in
// set_regs_walk.  1 means the pass was noted, -1 that memory ran out.
int bkref_note_pass(re_node_set *eps_via_nodes, int node, int pass_limit) noexcept {
  int pos = re_node_set_contains(eps_via_nodes, node);
  if (pos > 0) {
    if (pass_limit == 0) return 0;
    int count = 0;
    for (int i = pos - 1; i < eps_via_nodes->nelem && eps_via_nodes->elems[i] == node; ++i) ++count;
    if (count >= pass_limit) return 0;
  }
  return re_node_set_insert(eps_via_nodes, node) < 0 ? -1 : 1;
}

inline regmatch_t *bkref_prev_regs(regmatch_t *block, int nregs) noexcept { return block + nregs; }
inline regmatch_t *bkref_actual_regs(regmatch_t *block, int nregs) noexcept {
  return block + 2 * nregs;
}

}  // namespace

// Remembers a choice point: the position, the second destination, the
// walk's register block (all three arrays) and eps_via_nodes.
reg_errcode_t push_fail_stack(re_fail_stack_t *fs, int str_idx, const int dests[2], int nregs,
                              const regmatch_t *regs, const re_node_set *eps_via_nodes) noexcept {
  int num = fs->num;
  if (num + 1 >= fs->alloc) {
    if (fs->alloc > INT32_MAX / 2) return REG_ESPACE;
    int nalloc = fs->alloc * 2;
    re_fail_stack_ent_t *p = re_realloc<re_fail_stack_ent_t>(fs->stack, nalloc);
    if (p == nullptr) return REG_ESPACE;
    fs->stack = p;
    fs->alloc = nalloc;
  }
  re_fail_stack_ent_t *ent = &fs->stack[num];
  size_t count = static_cast<size_t>(BKREF_REG_ARRAYS) * nregs;
  ent->regs = re_malloc<regmatch_t>(count);
  if (ent->regs == nullptr) return REG_ESPACE;
  memcpy(ent->regs, regs, sizeof(regmatch_t) * count);
  if (re_node_set_init_copy(&ent->eps_via_nodes, eps_via_nodes) != REG_NOERROR) {
    re_free(ent->regs);
    return REG_ESPACE;
  }
  ent->idx = str_idx;
  ent->node = dests[1];
  fs->num = num + 1;
  return REG_NOERROR;
}

// Goes back to the last choice point (the stack is not empty): restores
// the position, the register block and eps_via_nodes; returns the node.
int pop_fail_stack(re_fail_stack_t *fs, int *pidx, int nregs, regmatch_t *regs,
                   re_node_set *eps_via_nodes) noexcept {
  int num = --fs->num;
  re_fail_stack_ent_t *ent = &fs->stack[num];
  *pidx = ent->idx;
  memcpy(regs, ent->regs, sizeof(regmatch_t) * BKREF_REG_ARRAYS * nregs);
  re_node_set_free(eps_via_nodes);
  re_free(ent->regs);
  *eps_via_nodes = ent->eps_via_nodes;
  return ent->node;
}

reg_errcode_t free_fail_stack_return(re_fail_stack_t *fs) noexcept {
  if (fs != nullptr) {
    for (int i = 0; i < fs->num; ++i) {
      re_node_set_free(&fs->stack[i].eps_via_nodes);
      re_free(fs->stack[i].regs);
    }
    re_free(fs->stack);
    fs->stack = nullptr;
    fs->num = fs->alloc = 0;
  }
  return REG_NOERROR;
}

// Records a group opening or closing at cur_idx in the reported registers
// (pmatch, with prev_idx_match) and in the actual ones (null to skip).
void update_regs(const re_dfa_t *dfa, regmatch_t *pmatch, regmatch_t *prev_idx_match,
                 regmatch_t *actual, int cur_node, int cur_idx, int nmatch) noexcept {
  const re_token_t *tok = &dfa->nodes[cur_node];
  if (tok->type == OP_OPEN_SUBEXP) {
    int reg_num = tok->opr.idx + 1;
    if (reg_num < nmatch) {
      pmatch[reg_num].rm_so = cur_idx;
      pmatch[reg_num].rm_eo = -1;
      if (actual != nullptr) {
        actual[reg_num].rm_so = cur_idx;
        actual[reg_num].rm_eo = -1;
      }
    }
  } else if (tok->type == OP_CLOSE_SUBEXP) {
    int reg_num = tok->opr.idx + 1;
    if (reg_num < nmatch) {
      if (actual != nullptr) actual[reg_num].rm_eo = cur_idx;
      if (pmatch[reg_num].rm_so < cur_idx) {
        pmatch[reg_num].rm_eo = cur_idx;
        memcpy(prev_idx_match, pmatch, sizeof(regmatch_t) * nmatch);
      } else if (tok->opt_subexp && prev_idx_match[reg_num].rm_so != -1) {
        // An empty pass of an optional group: keep its last non-empty match.
        memcpy(pmatch, prev_idx_match, sizeof(regmatch_t) * nmatch);
      } else {
        pmatch[reg_num].rm_eo = cur_idx;
      }
    }
  }
}

// The node that follows `node` on the walk, with *pidx advanced past what
// node consumed; -1 when node leads nowhere, -2 when memory ran out.  regs
// is the walk's register block of BKREF_REG_ARRAYS * nregs entries.
// pass_limit is that of bkref_note_pass.
int proceed_next_node(const regex_t *preg, int nregs, regmatch_t *regs,
                      const re_match_context_t *mctx, int *pidx, int node,
                      re_node_set *eps_via_nodes, re_fail_stack_t *fs, int pass_limit) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);
  const re_token_t *tok = &dfa->nodes[node];
  if (IS_EPSILON_NODE(tok->type)) {
    int noted = bkref_note_pass(eps_via_nodes, node, pass_limit);
    if (noted < 0) return -2;
    if (noted == 0 && pass_limit != 0) return -1;
    const re_dfastate_t *logged = mctx->state_log[*pidx];
    if (logged == nullptr) return -1;
    int dests[2] = {-1, -1};
    const re_node_set *edests = &dfa->edests[node];
    for (int i = 0; i < edests->nelem; ++i) {
      int candidate = edests->elems[i];
      if (!re_node_set_contains(&logged->nodes, candidate)) continue;
      if (dests[0] == -1) {
        dests[0] = candidate;
      } else {
        dests[1] = candidate;
        break;
      }
    }
    if (dests[0] == -1) return -1;
    if (dests[1] == -1) return dests[0];
    if (re_node_set_contains(eps_via_nodes, dests[0])) return dests[1];
    if (fs != nullptr && push_fail_stack(fs, *pidx, dests, nregs, regs, eps_via_nodes) != REG_NOERROR)
      return -2;
    return dests[0];
  }

  int naccepted = 0;
  if (bkref_is_mb_node_type(tok->type)) {
    naccepted = check_node_accept_bytes(preg, node, mctx->input, *pidx);
  } else if (tok->type == OP_BACK_REF) {
    int reg_num = tok->opr.idx;
    // The registers always cover every group here (set_regs sees to it);
    // a reference outside them could not be checked and leads nowhere.
    if (reg_num < 0 || reg_num >= nregs) return -1;
    const regmatch_t *actual = bkref_actual_regs(regs, nregs);
    regoff_t so = actual[reg_num].rm_so;
    regoff_t eo = actual[reg_num].rm_eo;
    if (so < 0 || eo < so) return -1;
    naccepted = eo - so;
    if (fs != nullptr && naccepted != 0) {
      if (*pidx + naccepted > mctx->match_last) return -1;
      const unsigned char *buf = re_string_get_buffer(mctx->input);
      if (memcmp(buf + so, buf + *pidx, naccepted) != 0) return -1;
    }
    if (naccepted == 0) {
      int noted = bkref_note_pass(eps_via_nodes, node, pass_limit);
      if (noted < 0) return -2;
      if (noted == 0 && pass_limit != 0) return -1;
      if (dfa->edests[node].nelem == 0) return -1;
      int dest_node = dfa->edests[node].elems[0];
      if (bkref_state_contains(mctx->state_log[*pidx], dest_node)) return dest_node;
      return -1;
    }
  }

  if (naccepted == 0) {
    // Nothing is consumed at or past the match end.
    if (*pidx >= mctx->match_last || !check_node_accept(preg, tok, mctx, *pidx)) return -1;
    naccepted = 1;
  }
  *pidx += naccepted;
  int next = dfa->nexts[node];
  if (fs != nullptr &&
      (*pidx > mctx->match_last || !bkref_state_contains(mctx->state_log[*pidx], next)))
    return -1;
  re_node_set_empty(eps_via_nodes);
  return next;
}

// Fills the group registers by walking the pruned log.  The walk keeps
// registers for every group of the pattern, whatever nmatch is, so that a
// back-reference can always be checked against its group and the groups
// the caller sees do not depend on how many it asked for; the first
// min(nmatch, re_nsub + 1) are copied back.  Epsilon moves without a
// consumed byte are bounded: the choice among epsilon destinations depends
// on the node, the set of nodes passed since the last consumed byte and the
// registers an empty pass rewrites to the same values, so more steps in a
// row (four per node) than that set stays unchanged can only be a cycle,
// which leads nowhere.  The set grows at most once per node (pass_limit
// times with a limit), so a run of epsilon moves is at most quadratic in
// the pattern size.  pmatch is written only when the walk succeeds.
// pass_limit is that of bkref_note_pass.  A walk with a fail stack that
// runs out of its step budget ends with REG_NOMATCH and *out_of_budget set.
static reg_errcode_t set_regs_walk(const regex_t *preg, const re_match_context_t *mctx,
                                   size_t nmatch, regmatch_t *pmatch, int fl_backtrack,
                                   int pass_limit, bool *out_of_budget) noexcept {
  const re_dfa_t *dfa = bkref_dfa_of(preg);
  if (preg->re_nsub >= static_cast<size_t>(INT32_MAX / 4)) return REG_ESPACE;
  int nregs = static_cast<int>(preg->re_nsub) + 1;
  int ncopy = nmatch < static_cast<size_t>(nregs) ? static_cast<int>(nmatch) : nregs;

  constexpr int INLINE_REGS = 16;
  regmatch_t inline_regs[BKREF_REG_ARRAYS * INLINE_REGS];
  re_array<regmatch_t> heap_regs;
  regmatch_t *regs = inline_regs;
  if (nregs > INLINE_REGS) {
    heap_regs.reset(re_malloc<regmatch_t>(static_cast<size_t>(BKREF_REG_ARRAYS) * nregs));
    if (!heap_regs) return REG_ESPACE;
    regs = heap_regs.get();
  }
  regmatch_t *prev_idx_match = bkref_prev_regs(regs, nregs);
  regmatch_t *actual = bkref_actual_regs(regs, nregs);
  for (int i = 0; i < nregs; ++i) {
    if (i < ncopy) {
      regs[i] = pmatch[i];
    } else {
      regs[i].rm_so = -1;
      regs[i].rm_eo = -1;
    }
  }
  memcpy(prev_idx_match, regs, sizeof(regmatch_t) * nregs);
  memcpy(actual, regs, sizeof(regmatch_t) * nregs);

  re_fail_stack_t fs_body;
  re_fail_stack_t *fs = nullptr;
  if (fl_backtrack) {
    fs_body.num = 0;
    fs_body.alloc = 2;
    fs_body.stack = re_malloc<re_fail_stack_ent_t>(2);
    if (fs_body.stack == nullptr) return REG_ESPACE;
    fs = &fs_body;
  }

  re_node_set eps_via_nodes;
  re_node_set_init_empty(&eps_via_nodes);
  long long eps_limit = 4LL * dfa->nodes_len + 4;
  long long eps_steps = 0;
  // With a fail stack the walk may retry many paths; like the rest of the
  // back-reference work it is bounded: a sixteenth of BKREF_WORK_LIMIT (a
  // step copies registers and sets, it costs far more than a unit of that
  // work; a walk that needs more is exploring exponentially many empty
  // paths), plus a linear allowance for long subjects.
  long long steps = 0;
  long long step_limit =
      BKREF_WORK_LIMIT / 16 + 8LL * (mctx->match_last + 1LL) * (dfa->nodes_len + 1LL);
  int cur_node = dfa->init_node;
  int idx = regs[0].rm_so;
  reg_errcode_t result = REG_NOERROR;

  while (idx <= regs[0].rm_eo) {
    if (fs != nullptr && ++steps > step_limit) {
      *out_of_budget = true;
      result = REG_NOMATCH;
      break;
    }
    update_regs(dfa, regs, prev_idx_match, actual, cur_node, idx, nregs);

    if (idx == regs[0].rm_eo && cur_node == mctx->last_node) {
      if (fs == nullptr) break;
      bool open_group = false;
      for (int i = 0; i < nregs && !open_group; ++i)
        open_group = actual[i].rm_so >= 0 && actual[i].rm_eo == -1;
      if (!open_group) break;
      if (fs->num == 0) {
        result = REG_NOMATCH;
        break;
      }
      // Take the next alternative; it is passed like any node reached.
      cur_node = pop_fail_stack(fs, &idx, nregs, regs, &eps_via_nodes);
      eps_steps = 0;
      continue;
    }

    int prev_idx = idx;
    int prev_passed = eps_via_nodes.nelem;
    cur_node =
        proceed_next_node(preg, nregs, regs, mctx, &idx, cur_node, &eps_via_nodes, fs, pass_limit);
    if (cur_node == -2) {
      result = REG_ESPACE;
      break;
    }
    if (cur_node >= 0) {
      // A consumed byte empties the set; a newly passed node grows it.
      bool progressed = idx != prev_idx || eps_via_nodes.nelem != prev_passed;
      eps_steps = progressed ? 0 : eps_steps + 1;
      if (eps_steps <= eps_limit) continue;
      cur_node = -1;  // circling without consuming anything
    }
    if (fs == nullptr || fs->num == 0) {
      result = REG_NOMATCH;
      break;
    }
    cur_node = pop_fail_stack(fs, &idx, nregs, regs, &eps_via_nodes);
    eps_steps = 0;
  }

  re_node_set_free(&eps_via_nodes);
  free_fail_stack_return(fs);
  if (result != REG_NOERROR) return result;
  for (int i = 1; i < ncopy; ++i) {
    // A group the walk opened but never closed took no part in the match.
    if (regs[i].rm_so < 0 || regs[i].rm_eo < 0) {
      pmatch[i].rm_so = -1;
      pmatch[i].rm_eo = -1;
    } else {
      pmatch[i] = regs[i];
    }
  }
  return REG_NOERROR;
}

// The first walk bounds the passes through a node between two consumed
// bytes, which keeps a walk with a fail stack from exploring the same
// epsilon cycles over and over, and takes, without a fail stack, the first
// destination the pruned log admits at every choice.  Either can miss the
// path: nested repetitions of groups that may match nothing need more
// passes (((a*)*)* on "a"), and the log can admit a destination that leads
// nowhere, because pruning keeps an epsilon node when a node of its
// closure survives without judging the anchors on the way (((\>)?)+ on ""
// keeps the opening of the inner group although the word-end anchor after
// it fails).  The walk is then repeated with a fail stack and no bound on
// passes, which tries every path the log admits, within the step budget
// (not after a first walk that spent its budget: the second would only
// spend another).  A match the search has found is never lost here: if no
// walk gets through, or the budget runs out, the whole match is reported
// and the groups stay -1, -1, so whether there is a match never depends
// on nmatch.
reg_errcode_t set_regs(const regex_t *preg, const re_match_context_t *mctx, size_t nmatch,
                       regmatch_t *pmatch, int fl_backtrack) noexcept {
  bool out_of_budget = false;
  reg_errcode_t err = set_regs_walk(preg, mctx, nmatch, pmatch, fl_backtrack, 2, &out_of_budget);
  if (err == REG_NOMATCH && !out_of_budget)
    err = set_regs_walk(preg, mctx, nmatch, pmatch, 1, 0, &out_of_budget);
  return err == REG_NOMATCH ? REG_NOERROR : err;
}

}  // namespace posre
