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
// and the registers are filled by the code in regexec_bkref.inc.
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
  if (pstr->icase) {
    if (pstr->mb_cur_max > 1) {
      err = build_wcs_upper_buffer(pstr);
      if (err != REG_NOERROR) return err;
    } else {
      build_upper_buffer(pstr);
    }
  } else if (pstr->mb_cur_max > 1) {
    build_wcs_buffer(pstr);
  } else if (pstr->trans != nullptr) {
    re_string_translate_buffer(pstr);
  }
  return REG_NOERROR;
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
