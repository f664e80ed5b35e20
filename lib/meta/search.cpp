// The search driver.  re_search_internal normalises the call into a
// search_request (meta/meta.h), asks the strategy layer (meta/strategy.cpp)
// which engine takes it, runs the engines and writes the registers.  The
// linear scan passes (scan/scan.cpp), or for a list of words too large
// for the scan's states the word-list automaton (wordlist/wordlist.cpp),
// give the match's bounds, and the per-start machinery then runs once,
// from the known start, for the registers.  Otherwise, or when a scan gives up, it tries candidate start
// positions one by one (forwards or backwards), skipping with the prefilter and the
// fastmap those whose first byte cannot begin a match, and runs
// check_matching (perstart/match.cpp) from each: the DFA steps one byte at a
// time (perstart/step.cpp) from the initial state chosen by the context
// before the start.  The first start at which a match exists wins.  When
// group positions or back-references are involved, the state log recorded
// on the way is pruned (perstart/prune.cpp) and the registers are read off
// it (perstart/registers.cpp).  The POSIX and pattern-buffer entry points
// (api/search.cpp) translate their arguments and results around this one
// driver.
//
// Cost: linear in the subject on the scan path; per-start, worst case
// O(n^2) for n subject bytes (every start position may scan to the end).
// Backward searches in multi-byte locales rescan the subject from its
// start at every candidate position.  No position may be matched beyond
// `stop`.  A search that cannot finish (memory, the work budget) returns
// REG_ESPACE, which the entry points report as a refusal.
//
// Tested by tests/search_test.cpp (behaviour of every entry point) and
// tests/search_alloc_test.cpp (allocation failures during searches).

#include "meta/meta.h"

#include <assert.h>
#include <limits.h>

#include <algorithm>

#include "wordlist/wordlist.h"
#include "perstart/perstart.h"
#include "prefilter/prefilter.h"
#include "scan/scan.h"

namespace posre {

// ---------------------------------------------------------------------------
// The search driver.
// ---------------------------------------------------------------------------

namespace search_detail {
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


// The raw window offset of window index idx: they differ only where case
// folding changed byte lengths (offsets_needed).
int window_to_raw(const re_string_t &input, int idx) noexcept {
  if (!input.offsets_needed) return idx;
  if (idx >= input.valid_len) return input.valid_raw_len + (idx - input.valid_len);
  return input.offsets[idx];
}

// Builds the request from the entry points' arguments.  False when no
// start position can match (the search answers REG_NOMATCH).
bool build_request(const regex_t *preg, const char *string, int length, int start, int range,
                   int stop, size_t nmatch, int eflags, search_request *req) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  if (preg->used == 0 || dfa == nullptr || dfa->init_state == nullptr ||
      dfa->init_state_word == nullptr || dfa->init_state_nl == nullptr ||
      dfa->init_state_begbuf == nullptr)
    return false;
  if (length < 0 || start < 0 || start > length) return false;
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

  // A pattern whose initial states are all empty can only match at the
  // subject's start (the begbuf state is the only live one).  The fastmap
  // stays the one chosen for the range asked for.
  if (dfa->init_state->nodes.nelem == 0 && dfa->init_state_word->nodes.nelem == 0 &&
      (dfa->init_state_nl->nodes.nelem == 0 || !preg->newline_anchor)) {
    if (start != 0 && start + range != 0) return false;
    start = range = 0;
  }

  req->preg = preg;
  req->string = string;
  req->subject = reinterpret_cast<const unsigned char *>(string);
  req->length = length;
  req->start = start;
  req->range = range;
  req->stop = stop;
  req->eflags = eflags;
  req->translate = reinterpret_cast<const unsigned char *>(preg->translate);
  req->fastmap = fastmap;
  req->newline_anchor = preg->newline_anchor;
  req->nmatch = nmatch;
  req->no_sub = preg->no_sub;
  req->start_only = false;
  return true;
}

// One search: the request, what it owns, and the engines' results so far.
struct driver {
  const search_request &req;
  const re_dfa_t *dfa;
  regmatch_t *pmatch;
  search_resources res;
  // Where the per-start search begins (or, with `scanned`, the match's
  // start).
  int match_first;
  // The scan found the match [scan_start, scan_end) and registers are
  // wanted: the per-start machinery reads them from one run.
  bool scanned = false;
  int scan_start = -1;
  int scan_end = -1;

  driver(const search_request &r, regmatch_t *pm) noexcept
      : req(r), dfa(dfa_of(r.preg)), pmatch(pm), match_first(r.start) {
    res.preg = r.preg;
    memset(&res.mctx, 0, sizeof res.mctx);
    res.has_backrefs = dfa->nbackref > 0;
  }

  // The prefilter stands in for the forward fastmap loop where it applies
  // (no translation table; case folding only in single-byte locales,
  // which the prefilter was chosen for).
  bool fast_translate() const noexcept {
    return dfa->mb_cur_max == 1 ||
           !((req.preg->syntax & RE_IGNORE_CASE) || req.preg->translate != nullptr);
  }
  // The prefilter of a UTF-8 character literal, completed by the compiler
  // or (case-folded) by the cache (strategy_path), or null.
  const re_prefilter *folded = nullptr;
  const re_prefilter *prefilter() const noexcept {
    if (folded != nullptr) return folded;
    return (req.fastmap != nullptr && fast_translate() && req.range >= 0 &&
            req.translate == nullptr && dfa->prefilter.kind != re_prefilter::NONE &&
            dfa->prefilter.kind != re_prefilter::CHARS &&
            !reference_search_of(dfa))
               ? &dfa->prefilter
               : nullptr;
  }

  // The same for a search that goes backwards (byte prefilters only).
  const re_prefilter *prefilter_back() const noexcept {
    const re_prefilter::kind_t kind = dfa->prefilter.kind;
    return (req.fastmap != nullptr && fast_translate() && req.range < 0 &&
            req.translate == nullptr &&
            (kind == re_prefilter::LITERAL || kind == re_prefilter::FIRST_BYTES ||
             kind == re_prefilter::BYTE_RANGE || kind == re_prefilter::LITERALS) &&
            !reference_search_of(dfa))
               ? &dfa->prefilter
               : nullptr;
  }

  reg_errcode_t run_scan(bool *answered) noexcept;
  reg_errcode_t run_backward_scan(bool *answered) noexcept;
  reg_errcode_t make_input() noexcept;
  reg_errcode_t prepare_per_start() noexcept;
  reg_errcode_t read_scanned_registers(bool *matched) noexcept;
  reg_errcode_t per_start(bool *matched) noexcept;
  reg_errcode_t write_registers() noexcept;
};

// The scan passes, before anything is allocated for the machinery: one
// forward and one reverse pass give the match.  *answered when the
// search is complete without the per-start machinery.
reg_errcode_t driver::run_scan(bool *answered) noexcept {
  *answered = false;
  const int right_lim = req.start + req.range;
  // With a stop before the subject's end no match reaches past the stop,
  // and the text after it gives only the context there.  A match starting
  // after the stop is empty; the scan leaves those starts to per-start.
  const bool before_stop = req.stop < req.length;
  scan_request sreq;
  sreq.subject = req.subject;
  sreq.length = req.stop;
  sreq.context_end = req.length;
  sreq.start = req.start;
  sreq.last_start = before_stop && right_lim > req.stop ? req.stop : right_lim;
  sreq.eflags = req.eflags;
  sreq.first_only = req.nmatch == 0;
  sreq.start_only = req.start_only;
  sreq.prefilter = prefilter();
  sreq.fastmap = (req.fastmap != nullptr && req.translate == nullptr && fast_translate())
                     ? req.fastmap
                     : nullptr;
  sreq.give_up_budget = strategy_scan_give_up_budget();
  scan_outcome out{scan_outcome::NO_MATCH, -1, -1, req.start, scan_give_up::NONE, true, 0};
  const int listed = strategy_word_list(req)
                         ? word_list_search(dfa->word_list, dfa->bytes.fold, sreq.subject,
                                            sreq.length, sreq.context_end, sreq.start,
                                            sreq.last_start, &out.match_start, &out.match_end)
                         : -1;
  if (listed == 1) {
    out.result = scan_outcome::MATCH;
  } else if (listed < 0) {
    const reg_errcode_t e = scan_search(req.preg, res.mctx.cache, &sreq, &out);
    if (e != REG_NOERROR) return e;
    strategy_after_scan(req, res.mctx.cache, out);
  }
  switch (out.result) {
    case scan_outcome::GAVE_UP:
      // No match starts before out.low: per-start takes over from there.
      if (out.low > match_first) match_first = out.low;
      return REG_NOERROR;
    case scan_outcome::NO_MATCH:
      if (sreq.last_start < right_lim) {
        // Starts after the stop remain.
        match_first = sreq.last_start + 1;
        return REG_NOERROR;
      }
      *answered = true;
      return REG_NOMATCH;
    case scan_outcome::MATCH:
      break;
  }
  if (req.nmatch == 0) {
    *answered = true;
    return REG_NOERROR;
  }
  if (req.no_sub || req.nmatch == 1) {
    pmatch[0].rm_so = out.match_start;
    pmatch[0].rm_eo = out.match_end;
    for (size_t reg_idx = 1; reg_idx < req.nmatch; ++reg_idx)
      pmatch[reg_idx].rm_so = pmatch[reg_idx].rm_eo = -1;
    *answered = true;
    return REG_NOERROR;
  }
  scanned = true;
  scan_start = out.match_start;
  scan_end = out.match_end;
  return REG_NOERROR;
}

// A backward search by the scan's backward walk: the rightmost start, then
// (unless only whether or where a match starts is wanted) a forward
// search of that start alone for the match and its registers.  A match
// starting at or before the range's start cannot span a newline when no
// node consumes one: the walk begins at the first newline from there.
reg_errcode_t driver::run_backward_scan(bool *answered) noexcept {
  *answered = false;
  const int right = req.start;
  int end = req.length;
  if (dfa->scan.no_newline && right < req.length) {
    const void *nl = memchr(req.subject + right, '\n', static_cast<size_t>(req.length - right));
    if (nl != nullptr) end = static_cast<int>(static_cast<const unsigned char *>(nl) - req.subject);
  }
  scan_request sreq;
  memset(&sreq, 0, sizeof sreq);
  sreq.subject = req.subject;
  sreq.length = req.length;
  sreq.context_end = req.length;
  sreq.start = req.start + req.range;
  sreq.last_start = right;
  sreq.eflags = req.eflags;
  sreq.prefilter = prefilter_back();
  sreq.fastmap = req.fastmap;
  sreq.give_up_budget = strategy_scan_give_up_budget();
  int start;
  const reg_errcode_t e = scan_search_backward(req.preg, res.mctx.cache, &sreq, end, &start);
  if (e != REG_NOERROR) return e;
  if (start == -2) return REG_NOERROR;  // per-start instead
  *answered = true;
  if (start < 0) return REG_NOMATCH;
  if (req.nmatch == 0) return REG_NOERROR;
  if (req.start_only) {
    pmatch[0].rm_so = start;
    pmatch[0].rm_eo = start;  // not read (start_only)
    return REG_NOERROR;
  }
  const reg_errcode_t f = re_search_internal(req.preg, req.string, req.length, start, 0, req.stop,
                                             req.nmatch, pmatch, req.eflags, false);
#ifdef POSRE_TESTING
  assert(f != REG_NOMATCH && "the backward walk found a start the forward search does not match");
#endif
  return f;
}

// The input buffer over the whole subject, windows not yet built.
reg_errcode_t driver::make_input() noexcept {
  re_string_t &input = res.input;
  memset(&input, 0, sizeof input);
  res.input_made = true;
  const reg_errcode_t e =
      re_string_allocate(&input, req.string, req.length, dfa->nodes_len + 1,
                         req.preg->translate, (req.preg->syntax & RE_IGNORE_CASE) != 0, dfa);
  input.stop = req.stop;
  input.raw_stop = req.stop;
  input.tip_context = (req.eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
  return e;
}

// The machinery's input buffer, match context and state log.
reg_errcode_t driver::prepare_per_start() noexcept {
  reg_errcode_t err = make_input();
  if (err != REG_NOERROR) return err;
  if (dfa->nbackref > INT_MAX / 2) return REG_ESPACE;
  err = match_ctx_init(&res.mctx, req.eflags, &res.input, dfa->nbackref * 2);
  if (err != REG_NOERROR) return err;
  if (req.nmatch > 1 || dfa->has_mb_node || dfa->nbackref > 0) {
    res.mctx.state_log =
        re_calloc<re_dfastate_t *>(static_cast<size_t>(res.input.bufs_len) + 1);
    if (res.mctx.state_log == nullptr) return REG_ESPACE;
  }
  return REG_NOERROR;
}

// Registers of the match the scan found: the DFA and the state log from
// the known start, stopped at the known end.  The run must end where the
// scan ended; if it does not, the engines disagree: a fault in test
// builds, and otherwise the whole search goes per-start from its start,
// on a fresh buffer (this one was cut at the scan's end), counted in the
// pattern's `restarts`.
reg_errcode_t driver::read_scanned_registers(bool *matched) noexcept {
  re_match_context_t &mctx = res.mctx;
  re_string_t &input = res.input;
  match_first = scan_start;
  mctx.match_last = scan_end - scan_start;
  input.stop = input.raw_stop = scan_end;
  reg_errcode_t err = re_string_reconstruct(&input, scan_start, req.eflags, req.preg);
  if (err != REG_NOERROR) return err;
  mctx.state_log_top = mctx.nbkref_ents = mctx.max_mb_elem_len = 0;
  const int match_last = check_matching(req.preg, &mctx, 1);
  if (match_last == -2) return REG_ESPACE;
  // The run counts in window indices, which case folding may have made
  // differ from the subject's offsets.
  bool agree = match_last >= 0 && window_to_raw(input, match_last) == scan_end - scan_start;
  mctx.match_last = match_last;
  if (agree) {
    mctx.last_node =
        check_halt_state_context(req.preg, mctx.state_log[match_last], &mctx, match_last);
    if (dfa->has_plural_match) {
      err = prune_impossible_nodes(req.preg, &mctx);
      if (err == REG_NOMATCH)
        agree = false;
      else if (err != REG_NOERROR)
        return err;
    }
  }
#ifdef POSRE_TESTING
  assert(agree && "the register run disagrees with the scan's match");
#endif
  if (agree) {
    *matched = true;
    return REG_NOERROR;
  }
  // Not expected (a locale changed since the compile could make word
  // contexts differ).
  strategy_note_restart(mctx.cache);
  match_ctx_clean(&mctx);
  mctx.match_last = -1;
  re_string_destruct(&input);
  err = make_input();
  if (err != REG_NOERROR) return err;
  match_first = req.start;
  return REG_NOERROR;
}

// Every candidate start from match_first in turn, in the range's
// direction; the first that matches wins.
reg_errcode_t driver::per_start(bool *matched) noexcept {
  const regex_t *preg = req.preg;
  re_match_context_t &mctx = res.mctx;
  re_string_t &input = res.input;
  const int length = req.length;
  const int eflags = req.eflags;
  const char *fastmap = req.fastmap;
  const unsigned char *t = req.translate;
  const unsigned char *subject = req.subject;
  const int incr = req.range < 0 ? -1 : 1;
  const int left_lim = req.range < 0 ? req.start + req.range : req.start;
  const int right_lim = req.range < 0 ? req.start : req.start + req.range;
  const bool sb = dfa->mb_cur_max == 1;
  const bool fast_tr = fast_translate();
  // Without back-references, any end found from a start shows a match
  // there: enough when no register is wanted, or only the start.
  const int fl_longest_match = ((req.nmatch != 0 && !req.start_only) || dfa->nbackref != 0);
  const re_prefilter *pf = incr > 0 ? prefilter() : prefilter_back();
  prefilter_state pf_state = {0, 0};
  reg_errcode_t err;

  for (; !*matched; match_first += incr) {
    if (match_first < left_lim || match_first > right_lim) break;

    if (pf != nullptr && !pf_state.worth_it()) pf = nullptr;
    if (pf != nullptr && incr < 0) {
      // From the right: the subject's end is looked at as the fastmap
      // loop does, the rest by the prefilter.
      if (match_first >= length) {
        if (!fastmap[0]) --match_first;
      }
      if (match_first < length) {
        const int cand = match_first >= left_lim
                             ? prefilter_prev(pf, fastmap, subject, length, match_first, left_lim,
                                              &pf_state)
                             : -1;
        if (cand < 0) break;
        match_first = cand;
      }
    } else if (pf != nullptr && pf->kind == re_prefilter::CHARS) {
      // Its candidates need no fastmap (it has seen the compiled one), and
      // they include the range's end.
      const int to = right_lim < length ? right_lim + 1 : length;
      const int cand = match_first < to
                           ? prefilter_next(pf, fastmap, subject, length, match_first, to, &pf_state)
                           : -1;
      if (cand < 0) break;
      match_first = cand;
    } else if (pf != nullptr && match_first < right_lim) {
      const int to = right_lim < length ? right_lim : length;
      const int cand = match_first < to
                           ? prefilter_next(pf, fastmap, subject, length, match_first, to, &pf_state)
                           : -1;
      // Without a candidate before the range's end, the end itself is
      // looked at as the fastmap loop does.
      match_first = cand >= 0 ? cand : right_lim;
      if (cand < 0) {
        unsigned char ch = match_first >= length ? 0 : subject[match_first];
        if (!fastmap[ch]) break;
      }
    } else if (fastmap != nullptr) {
      if (fast_tr && incr > 0) {
        while (match_first < right_lim) {
          unsigned char ch = subject[match_first];
          if (fastmap[t ? t[ch] : ch]) break;
          ++match_first;
        }
        if (match_first == right_lim) {
          unsigned char ch = match_first >= length ? 0 : subject[match_first];
          if (!fastmap[t ? t[ch] : ch]) break;
        }
      } else if (fast_tr) {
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
        memset(mctx.state_log, 0,
               (static_cast<size_t>(input.bufs_len) + 1) * sizeof(re_dfastate_t *));
    }
    int match_last = check_matching(preg, &mctx, fl_longest_match);
    if (match_last == -2) return REG_ESPACE;
    if (match_last != -1) {
      mctx.match_last = match_last;
      if ((!preg->no_sub && req.nmatch > 1) || dfa->nbackref) {
        re_dfastate_t *pstate = mctx.state_log[match_last];
        mctx.last_node = check_halt_state_context(preg, pstate, &mctx, match_last);
      }
      if ((!preg->no_sub && req.nmatch > 1 && dfa->has_plural_match) || dfa->nbackref) {
        err = prune_impossible_nodes(preg, &mctx);
        if (err == REG_NOERROR) {
          *matched = true;
          break;
        }
        if (err != REG_NOMATCH) return err;
        mctx.match_last = -1;
      } else {
        *matched = true;
        break;
      }
    }
    match_ctx_clean(&mctx);
  }
  return REG_NOERROR;
}

// pmatch from the match found by the machinery at match_first.
reg_errcode_t driver::write_registers() noexcept {
  const size_t nmatch = req.nmatch;
  if (nmatch == 0) return REG_NOERROR;
  re_string_t &input = res.input;
  for (size_t reg_idx = 1; reg_idx < nmatch; ++reg_idx)
    pmatch[reg_idx].rm_so = pmatch[reg_idx].rm_eo = -1;
  pmatch[0].rm_so = 0;
  pmatch[0].rm_eo = res.mctx.match_last;

  if (!req.preg->no_sub && nmatch > 1) {
    const reg_errcode_t err = set_regs(req.preg, &res.mctx, nmatch, pmatch,
                                       dfa->has_plural_match && dfa->nbackref > 0);
    if (err != REG_NOERROR) return err;
  }

  // Window indices to subject offsets.
  for (size_t reg_idx = 0; reg_idx < nmatch; ++reg_idx) {
    if (pmatch[reg_idx].rm_so == -1) continue;
    pmatch[reg_idx].rm_so = window_to_raw(input, pmatch[reg_idx].rm_so);
    pmatch[reg_idx].rm_eo = window_to_raw(input, pmatch[reg_idx].rm_eo);
    pmatch[reg_idx].rm_so += match_first;
    pmatch[reg_idx].rm_eo += match_first;
  }
  return REG_NOERROR;
}

}  // namespace
}  // namespace search_detail

// The driver: request, decision, engines, registers.
reg_errcode_t re_search_internal(const regex_t *preg, const char *string, int length,
                                 int start, int range, int stop, size_t nmatch,
                                 regmatch_t pmatch[], int eflags, bool start_only) noexcept {
  search_request req;
  if (!search_detail::build_request(preg, string, length, start, range, stop, nmatch, eflags,
                                    &req))
    return REG_NOMATCH;
  // (The reference search reads on to the longest end: tests compare the
  // early stop with it.)
  req.start_only = start_only && nmatch == 1 && !reference_search_of(dfa_of(preg));
  search_detail::driver d(req, pmatch);
  d.res.mctx.cache = cache_checkout(preg);
  if (d.res.mctx.cache == nullptr) return REG_ESPACE;

  search_path path;
  reg_errcode_t err = strategy_path(req, d.res.mctx.cache, &path, &d.folded);
  if (err != REG_NOERROR) return err;
  if (strategy_backward_scan(req, d.res.mctx.cache)) {
    bool answered;
    err = d.run_backward_scan(&answered);
    if (answered || err != REG_NOERROR) return err;
  }
  if (path == search_path::SCAN) {
    bool answered;
    err = d.run_scan(&answered);
    if (answered || err != REG_NOERROR) return err;
  }

  err = d.prepare_per_start();
  if (err != REG_NOERROR) return err;
  bool matched = false;
  if (d.scanned) {
    err = d.read_scanned_registers(&matched);
    if (err != REG_NOERROR) return err;
  }
  err = d.per_start(&matched);
  if (err != REG_NOERROR) return err;
  if (!matched) return REG_NOMATCH;
  return d.write_registers();
}

}  // namespace posre
