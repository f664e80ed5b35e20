// Owners of the engine's internal records for white-box tests, set up and
// released with the engine's own functions, so that a test never copies
// what those functions do.
//
// DfaRecord     a compiled-pattern record as the compiler starts it:
//               init_dfa(pattern length, syntax) ... free_dfa_content (which also
//               frees the state table, the nodes' bracket sets and the
//               per-node arrays whatever a test put there).  The locale in
//               force at construction decides mb_cur_max and the byte sets.
// MatchContext  the working state of one search over a compiled pattern and
//               a subject: re_string_allocate and match_ctx_init ...
//               match_ctx_free and re_string_destruct.  Attempt(start) runs
//               one match attempt at a start position as the search does at
//               each position it tries: the DFA walk with back-reference
//               resolution, then the pruning of impossible nodes for a found
//               end.  The work the engine counts (mctx.bkref_work) adds up
//               over the attempts of one context, as over one search.
//
// dfa_of gives the compiled-pattern record behind a pattern buffer.

#ifndef POSRE_TESTS_SUPPORT_ENGINE_FIXTURES_H
#define POSRE_TESTS_SUPPORT_ENGINE_FIXTURES_H

#include <string_view>

#include "api/api.h"
#include "perstart/perstart.h"
#include "regex.h"

namespace posre_test {

inline const posre::re_dfa_t *dfa_of(const regex_t *re) {
  return reinterpret_cast<const posre::re_dfa_t *>(re->buffer);
}
inline posre::re_dfa_t *dfa_of(regex_t *re) {
  return reinterpret_cast<posre::re_dfa_t *>(re->buffer);
}

class DfaRecord {
 public:
  explicit DfaRecord(size_t pattern_length, reg_syntax_t syntax = 0);
  ~DfaRecord();
  DfaRecord(const DfaRecord &) = delete;
  DfaRecord &operator=(const DfaRecord &) = delete;

  reg_errcode_t init_error() const { return err_; }
  posre::re_dfa_t *get() const { return dfa_; }
  posre::re_dfa_t *operator->() const { return dfa_; }

 private:
  posre::re_dfa_t *dfa_;
  reg_errcode_t err_;
};

class MatchContext {
 public:
  // Searches as a caller asking for every group would (longest match,
  // state log, pruning).
  MatchContext(const regex_t *preg, std::string_view subject, int eflags = 0);
  // A context over no subject, for tests of the cache and candidate
  // records: match_ctx_init with room for n entries of each.
  explicit MatchContext(int n);
  ~MatchContext();
  MatchContext(const MatchContext &) = delete;
  MatchContext &operator=(const MatchContext &) = delete;

  reg_errcode_t init_error() const { return err_; }

  // One attempt at raw position start: REG_NOERROR with *match_length (in
  // the window's bytes) when it matches, REG_NOMATCH, or REG_ESPACE when
  // the engine refused the work.
  reg_errcode_t Attempt(int start, int *match_length = nullptr);
  // Attempts at start positions from, from + 1, ... up to the subject's
  // end, until one matches (*match_start set) or the engine refuses.
  reg_errcode_t AttemptsFrom(int from, int *match_start = nullptr);

  posre::re_match_context_t mctx;
  posre::re_string_t input;

 private:
  const regex_t *preg_ = nullptr;
  int eflags_ = 0;
  bool input_made_ = false;
  reg_errcode_t err_ = REG_NOERROR;
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_ENGINE_FIXTURES_H
