/*
 * Builds and releases the engine's records and replays single match attempts on them. Construction
 * stops at the first failing step and leaves its code in init_error(), so a test checks that
 * before calling Attempt, which needs the string buffer, the cache and the state log. AttemptsFrom
 * drives Attempt over successive starts, all sharing one context.
 */
#include "support/engine_fixtures.h"

#include <string.h>

namespace posre_test {

using namespace posre;

DfaRecord::DfaRecord(size_t pattern_length, reg_syntax_t syntax) {
  dfa_ = re_malloc<re_dfa_t>(1);
  err_ = dfa_ != nullptr ? init_dfa(dfa_, pattern_length, syntax) : REG_ESPACE;
}

DfaRecord::~DfaRecord() {
  if (dfa_ != nullptr) free_dfa_content(dfa_);
}

MatchContext::MatchContext(const regex_t *preg, std::string_view subject, int eflags)
    : preg_(preg), eflags_(eflags) {
  memset(&mctx, 0, sizeof mctx);
  memset(&input, 0, sizeof input);
  const re_dfa_t *dfa = dfa_of(preg);
  const int len = static_cast<int>(subject.size());
  err_ = re_string_allocate(&input, subject.data(), len, dfa->nodes_len + 1, preg->translate,
                            (preg->syntax & RE_IGNORE_CASE) != 0, dfa);
  // Set before the error check, so that the destructor also releases a buffer whose allocation
  // failed partway.
  input_made_ = true;
  if (err_ != REG_NOERROR) return;
  input.stop = input.raw_stop = len;
  err_ = match_ctx_init(&mctx, eflags, &input, dfa->nbackref * 2);
  if (err_ != REG_NOERROR) return;
  mctx.cache = cache_checkout(preg);
  if (mctx.cache == nullptr) {
    err_ = REG_ESPACE;
    return;
  }
  // One slot per buffer position plus one for the end, zeroed so that unvisited positions read as
  // null.
  mctx.state_log = re_calloc<re_dfastate_t *>(static_cast<size_t>(input.bufs_len) + 1);
  if (mctx.state_log == nullptr) err_ = REG_ESPACE;
  input.tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
}

MatchContext::MatchContext(int n) {
  memset(&mctx, 0, sizeof mctx);
  memset(&input, 0, sizeof input);
  err_ = match_ctx_init(&mctx, 0, &input, n);
}

MatchContext::~MatchContext() {
  re_free(mctx.state_log);
  mctx.state_log = nullptr;
  match_ctx_free(&mctx);
  if (input_made_) re_string_destruct(&input);
  if (preg_ != nullptr) cache_checkin(preg_, mctx.cache);
}

reg_errcode_t MatchContext::Attempt(int start, int *match_length) {
  const re_dfa_t *dfa = dfa_of(preg_);
  reg_errcode_t err = re_string_reconstruct(&input, start, eflags_, preg_);
  if (err != REG_NOERROR) return err;
  // A match never starts inside a multi-byte character.
  if (dfa->mb_cur_max > 1 && !re_string_first_byte(&input, 0)) return REG_NOMATCH;
  // Entries left by an earlier attempt would otherwise count towards this one.
  mctx.state_log_top = mctx.nbkref_ents = mctx.max_mb_elem_len = 0;
  const int last = check_matching(preg_, &mctx, 1);
  // -2 is the walk's failure code, other negative values mean no match, and 0 is a valid empty
  // match.
  if (last == -2) return REG_ESPACE;
  if (last >= 0) {
    mctx.match_last = last;
    mctx.last_node = check_halt_state_context(preg_, mctx.state_log[last], &mctx, last);
    err = dfa->has_plural_match || dfa->nbackref ? prune_impossible_nodes(preg_, &mctx)
                                                 : REG_NOERROR;
    if (err == REG_NOERROR) {
      if (match_length != nullptr) *match_length = last;
      return REG_NOERROR;
    }
    if (err != REG_NOMATCH) return err;
    mctx.match_last = -1;
  }
  // Reached only without a match; after a success the records stay for the test to inspect.
  match_ctx_clean(&mctx);
  return REG_NOMATCH;
}

reg_errcode_t MatchContext::AttemptsFrom(int from, int *match_start) {
  // The end itself is tried too, so an empty subject still gets one attempt, at 0.
  for (int start = from; start <= input.raw_len; ++start) {
    const reg_errcode_t err = Attempt(start);
    if (err == REG_NOMATCH) continue;
    if (err == REG_NOERROR && match_start != nullptr) *match_start = start;
    return err;
  }
  return REG_NOMATCH;
}

}  // namespace posre_test
