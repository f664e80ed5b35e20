// The search driver and the search entry points.  re_search_internal first
// asks the strategy layer (48_strategy.cpp) whether the linear scan passes
// (46_scan.cpp) may answer the call; they give the match's bounds, and the
// machinery below then runs once, from the known start, for the registers.
// Otherwise, or when a scan hands the search over, it tries
// candidate start positions one by one (forwards or backwards), skipping
// with the fastmap those whose first byte cannot begin a match, and runs
// check_matching from each: the DFA of 30_dfa.cpp steps one byte at a time
// from the initial state chosen by the context before the start.  The
// first start at which a match exists wins.  When group positions or
// back-references are involved, the state log recorded on the way is
// pruned (62_prune.cpp) and the registers are read off it
// (63_registers.cpp).  The POSIX and pattern-buffer entry points translate
// their arguments and results around that one driver.
//
// Cost: linear in the subject on the scan path; per-start, worst case
// O(n^2) for n subject bytes (every start position may scan to the end).
// Backward searches in multi-byte locales rescan the subject from its
// start at every candidate position.  No position may be
// matched beyond `stop`; a subject longer than INT_MAX bytes is not
// searched at all.
//
// Tested by tests/search_test.cpp (behaviour of every entry point) and
// tests/search_alloc_test.cpp (allocation failures during searches).

#include "regex_internal.h"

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
    if (cur_state != nullptr && mctx->cache->over_budget && mctx->state_log == nullptr) {
      // The current state is the only one in use: clear the cache and make
      // it again there.
      cur_state = cache_remake_state(&err, mctx->cache, cur_state);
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

// ---------------------------------------------------------------------------
// The search driver.
// ---------------------------------------------------------------------------

namespace {

// Everything one call of re_search_internal owns, released in one place.
// The DFA cache goes back to the pattern's pool last, once nothing holds
// its states any more.
struct search_resources {
  const regex_t *preg;
  re_string_t input;
  re_match_context_t mctx;
  bool input_made = false;
  bool has_backrefs = false;

  ~search_resources() {
    re_free(mctx.state_log);
    mctx.state_log = nullptr;
    if (has_backrefs) match_ctx_free(&mctx);
    if (input_made) re_string_destruct(&input);
    cache_checkin(preg, mctx.cache);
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
  const re_dfa_t *dfa = dfa_of(preg);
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

  search_resources res;
  res.preg = preg;
  memset(&res.mctx, 0, sizeof res.mctx);
  res.has_backrefs = dfa->nbackref > 0;
  re_match_context_t &mctx = res.mctx;
  re_string_t &input = res.input;
  const int fl_longest_match = (nmatch != 0 || dfa->nbackref != 0);
  mctx.cache = cache_checkout(preg);
  if (mctx.cache == nullptr) return REG_ESPACE;

  const int incr = range < 0 ? -1 : 1;
  const int left_lim = range < 0 ? start + range : start;
  const int right_lim = range < 0 ? start : start + range;
  const bool sb = dfa->mb_cur_max == 1;
  const bool fast_translate =
      sb || !((preg->syntax & RE_IGNORE_CASE) || preg->translate != nullptr);
  const unsigned char *subject = reinterpret_cast<const unsigned char *>(string);

  // The prefilter stands in for the forward fastmap loop where it applies
  // (no translation table; case folding only in single-byte locales, which
  // the prefilter was chosen for).
  const re_prefilter *prefilter =
      (fastmap != nullptr && fast_translate && incr > 0 && t == nullptr &&
       dfa->prefilter.kind != re_prefilter::NONE && !dfa->reference_search)
          ? &dfa->prefilter
          : nullptr;
  prefilter_state pf_state = {0, 0};

  int match_first = start;
  // The scan passes, before anything is allocated for the machinery: one
  // forward and one reverse pass give the match; the machinery runs once,
  // from its start to its end, only when registers are wanted.
  bool scanned = false;
  int scan_start = -1, scan_end = -1;
  if (strategy_use_scan(dfa, range, length, stop, fastmap)) {
    scan_request req;
    req.subject = subject;
    req.length = length;
    req.start = start;
    req.last_start = right_lim;
    req.eflags = eflags;
    req.first_only = nmatch == 0;
    req.prefilter = prefilter;
    req.fastmap = (fastmap != nullptr && t == nullptr && fast_translate) ? fastmap : nullptr;
    bool gave_up;
    const reg_errcode_t e =
        scan_search(preg, mctx.cache, &req, &scan_start, &scan_end, &gave_up);
    if (gave_up) {
      if (scan_start > match_first) match_first = scan_start;
    } else {
      if (e != REG_NOERROR) return e;
      if (nmatch == 0) return REG_NOERROR;
      if (preg->no_sub || nmatch == 1) {
        pmatch[0].rm_so = scan_start;
        pmatch[0].rm_eo = scan_end;
        for (size_t reg_idx = 1; reg_idx < nmatch; ++reg_idx)
          pmatch[reg_idx].rm_so = pmatch[reg_idx].rm_eo = -1;
        return REG_NOERROR;
      }
      scanned = true;
    }
  }

  // The input buffer over the whole subject, windows not yet built.
  auto make_input = [&]() noexcept {
    memset(&input, 0, sizeof input);
    res.input_made = true;
    const reg_errcode_t e =
        re_string_allocate(&input, string, length, dfa->nodes_len + 1, preg->translate,
                           (preg->syntax & RE_IGNORE_CASE) != 0, dfa);
    input.stop = stop;
    input.raw_stop = stop;
    input.tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
    return e;
  };
  reg_errcode_t err = make_input();
  if (err != REG_NOERROR) return err;

  if (dfa->nbackref > INT_MAX / 2) return REG_ESPACE;
  err = match_ctx_init(&mctx, eflags, &input, dfa->nbackref * 2);
  if (err != REG_NOERROR) return err;

  if (nmatch > 1 || dfa->has_mb_node || dfa->nbackref > 0) {
    mctx.state_log = re_calloc<re_dfastate_t *>(static_cast<size_t>(input.bufs_len) + 1);
    if (mctx.state_log == nullptr) return REG_ESPACE;
  }

  bool matched = false;
  if (scanned) {
    // Registers: the DFA and the state log from the known start, stopped
    // at the known end.
    match_first = scan_start;
    mctx.match_last = scan_end - scan_start;
    input.stop = input.raw_stop = scan_end;
    err = re_string_reconstruct(&input, scan_start, eflags, preg);
    if (err != REG_NOERROR) return err;
    mctx.state_log_top = mctx.nbkref_ents = mctx.max_mb_elem_len = 0;
    const int match_last = check_matching(preg, &mctx, 1);
    if (match_last == -2) return REG_ESPACE;
    // The DFA from the start the scan found ends where the scan ended.
    bool agree = match_last == mctx.match_last;
    if (agree) {
      mctx.last_node =
          check_halt_state_context(preg, mctx.state_log[match_last], &mctx, match_last);
      if (dfa->has_plural_match) {
        err = prune_impossible_nodes(preg, &mctx);
        if (err == REG_NOMATCH)
          agree = false;
        else if (err != REG_NOERROR)
          return err;
      }
    }
    if (agree) {
      matched = true;
    } else {
      // Not expected (a locale changed since the compile could make word
      // contexts differ): the whole search goes per-start, from its
      // start, on a fresh buffer (this one was cut at the scan's end).
      match_ctx_clean(&mctx);
      mctx.match_last = -1;
      re_string_destruct(&input);
      err = make_input();
      if (err != REG_NOERROR) return err;
      match_first = start;
    }
  }
  for (; !matched; match_first += incr) {
    if (match_first < left_lim || match_first > right_lim) break;

    if (prefilter != nullptr && !pf_state.worth_it()) prefilter = nullptr;
    if (prefilter != nullptr && match_first < right_lim) {
      const int to = right_lim < length ? right_lim : length;
      const int cand =
          match_first < to
              ? prefilter_next(prefilter, fastmap, subject, length, match_first, to, &pf_state)
              : -1;
      // Without a candidate before the range's end, the end itself is
      // looked at as the fastmap loop does.
      match_first = cand >= 0 ? cand : right_lim;
      if (cand < 0) {
        unsigned char ch = match_first >= length ? 0 : subject[match_first];
        if (!fastmap[ch]) break;
      }
    } else if (fastmap != nullptr) {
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
    if (mctx.cache->over_budget) {
      // Between start positions no state is in use (the log is rewritten
      // from its start): clear the cache here.
      err = cache_reset(mctx.cache);
      if (err != REG_NOERROR) return err;
      if (mctx.state_log != nullptr)
        memset(mctx.state_log, 0, (static_cast<size_t>(input.bufs_len) + 1) * sizeof(re_dfastate_t *));
    }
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

  // A few registers live on the stack: a search without registers, or
  // with a handful, allocates nothing here.
  regmatch_t small[8];
  regmatch_t *pmatch = nregs <= 8 ? small : re_malloc<regmatch_t>(nregs);
  if (pmatch == nullptr) return -2;

  reg_errcode_t result =
      re_search_internal(bufp, string, length, start, range, stop, nregs, pmatch, eflags);

  int rval = 0;
  if (result != REG_NOERROR) {
    rval = -1;
  } else if (regs != nullptr) {
    const unsigned int allocated = re_copy_regs(regs, pmatch, nregs, bufp->regs_allocated) & 3u;
    // Written only when it changes, so that searches with caller-fixed
    // registers never write the shared buffer.
    if (bufp->regs_allocated != allocated) bufp->regs_allocated = allocated;
    if (allocated == REGS_NONE) rval = -2;
  }

  if (rval == 0) {
    if (ret_len) {
      assert(pmatch[0].rm_so == start);
      rval = pmatch[0].rm_eo - start;
    } else {
      rval = pmatch[0].rm_so;
    }
  }
  if (pmatch != small) re_free(pmatch);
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

// With REG_STARTEND the subject is the bytes [pmatch[0].rm_so,
// pmatch[0].rm_eo) of string, NUL bytes included, and no strlen is taken:
// it is searched as a string of its own (so ^ matches at rm_so unless
// REG_NOTBOL, and nothing before rm_so or from rm_eo on is read), and the
// offsets reported are relative to string.
extern "C" int regexec(const regex_t *preg, const char *string, size_t nmatch,
                       regmatch_t pmatch[], int eflags) {
  regoff_t base = 0;
  size_t length;
  if (eflags & REG_STARTEND) {
    if (pmatch == nullptr || pmatch[0].rm_so < 0 || pmatch[0].rm_eo < pmatch[0].rm_so)
      return REG_NOMATCH;
    base = pmatch[0].rm_so;
    length = static_cast<size_t>(pmatch[0].rm_eo - pmatch[0].rm_so);
    string += base;
  } else {
    length = strlen(string);
  }
  // Offsets are 32-bit: a longer subject cannot be reported, so it is not
  // searched.
  if (length > static_cast<size_t>(INT_MAX)) return REG_NOMATCH;
  const int len = static_cast<int>(length);
  if (preg->no_sub) nmatch = 0;
  reg_errcode_t err = posre::re_search_internal(preg, string, len, 0, len, len, nmatch,
                                                nmatch ? pmatch : nullptr, eflags & ~REG_STARTEND);
  if (err != REG_NOERROR) return REG_NOMATCH;
  if (base != 0) {
    for (size_t i = 0; i < nmatch; ++i) {
      if (pmatch[i].rm_so == -1) continue;
      pmatch[i].rm_so += base;
      pmatch[i].rm_eo += base;
    }
  }
  return 0;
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
