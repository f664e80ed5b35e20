// The compile entry points and the compile driver.  regcomp and
// re_compile_pattern reach re_compile_internal, which sizes a fresh
// compiled pattern (init_dfa, which also fixes the pattern's word bytes and
// single-byte case folding, bytes/bytes.cpp), wraps the pattern in an
// input buffer, has it parsed (nfa/lexer.cpp to nfa/bracket.cpp), analysed
// (nfa/analyze.cpp, nfa/closure.cpp), gives it its byte classes
// (bytes/bytes.cpp), its initial DFA states (dfa/dfa.cpp), its
// prefilter (prefilter/prefilter.cpp) and its search strategy
// (meta/strategy.cpp), gives back the node tables' slack and drops the
// syntax tree (nfa/nodes.cpp).  regcomp
// then builds the fastmap (prefilter/fastmap.cpp).  regfree releases the
// compiled pattern (free_dfa_content), with its caches and scan program.
// Also here: the error messages with regerror, re_set_syntax with the
// global syntax word, and the pattern's work budget (posre.h).
//
// Failure: every allocation failure becomes REG_ESPACE and unwinds to
// re_compile_internal, which frees the compiled pattern and leaves the
// pattern buffer's `buffer` null.  Every per-node set is valid (possibly
// empty) at every point where an allocation can fail, so free_dfa_content
// never meets a half-built table.  Nothing here allocates for regerror.
//
// Cost: linear in the pattern apart from the stages it calls.
//
// Tested by tests/compile_test.cpp (entry points, pattern-buffer fields),
// tests/regerror_test.cpp and tests/compile_alloc_test.cpp.

#include "api/api.h"

#include <langinfo.h>
#include <limits.h>
#include <strings.h>

#include "bytes/bytes.h"
#include "dfa/dfa.h"
#include "input/input.h"
#include "wordlist/wordlist.h"
#include "meta/meta.h"
#include "nfa/compiler.h"
#include "posre.h"
#include "prefilter/prefilter.h"
#include "scan/scan.h"

// ===========================================================================
// Error messages and the global syntax word: regerror, re_set_syntax,
// re_syntax_options and the message table.
//
// The 17 messages are stored back to back, each followed by a NUL, in one
// constant array; a second array holds the offset of each.  regerror copies
// (possibly truncating) the text of a code and returns its full size, in
// time linear in the message length; a code outside 0..16 (no function of
// this library returns one) gets the text "Unknown error".  Nothing here
// allocates.
//
// Tested by tests/regerror_test.cpp.


extern "C" {

reg_syntax_t posre_re_syntax_options = 0;

const char posre_re_error_msgid[] =
    "Success\0"                                 //  0 REG_NOERROR
    "No match\0"                                //  8 REG_NOMATCH
    "Invalid regular expression\0"              // 17 REG_BADPAT
    "Invalid collation character\0"             // 44 REG_ECOLLATE
    "Invalid character class name\0"            // 72 REG_ECTYPE
    "Trailing backslash\0"                      // 101 REG_EESCAPE
    "Invalid back reference\0"                  // 120 REG_ESUBREG
    "Unmatched [ or [^\0"                       // 143 REG_EBRACK
    "Unmatched ( or \\(\0"                      // 161 REG_EPAREN
    "Unmatched \\{\0"                           // 179 REG_EBRACE
    "Invalid content of \\{\\}\0"               // 192 REG_BADBR
    "Invalid range end\0"                       // 216 REG_ERANGE
    "Memory exhausted\0"                        // 234 REG_ESPACE
    "Invalid preceding regular expression\0"    // 251 REG_BADRPT
    "Premature end of regular expression\0"     // 288 REG_EEND
    "Regular expression too big\0"              // 324 REG_ESIZE
    "Unmatched ) or \\)";                       // 351 REG_ERPAREN

const size_t posre_re_error_msgid_idx[] = {0,   8,   17,  44,  72,  101, 120, 143, 161,
                                           179, 192, 216, 234, 251, 288, 324, 351};

}  // extern "C"

static_assert(sizeof(posre_re_error_msgid) == 369, "message table size");
static_assert(sizeof(posre_re_error_msgid_idx) / sizeof(posre_re_error_msgid_idx[0]) == 17,
              "one offset per error code");

extern "C" size_t posre_regerror(int errcode, const regex_t *preg, char *errbuf,
                                 size_t errbuf_size) {
  (void)preg;
  // A code no function of this library returns still gets a message.
  const char *msg = (unsigned int)errcode > (unsigned int)REG_ERPAREN
                        ? "Unknown error"
                        : posre_re_error_msgid + posre_re_error_msgid_idx[errcode];
  size_t msg_size = strlen(msg) + 1;
  if (errbuf_size != 0) {
    size_t cpy_size = msg_size;
    if (msg_size > errbuf_size) {
      cpy_size = errbuf_size - 1;
      errbuf[cpy_size] = '\0';
    }
    memcpy(errbuf, msg, cpy_size);
  }
  return msg_size;
}

extern "C" reg_syntax_t posre_re_set_syntax(reg_syntax_t syntax) {
  reg_syntax_t ret = posre_re_syntax_options;
  posre_re_syntax_options = syntax;
  return ret;
}

namespace posre {

// ---------------------------------------------------------------------------
// Compile driver.
// ---------------------------------------------------------------------------

reg_errcode_t init_dfa(re_dfa_t *dfa, size_t pat_len, reg_syntax_t syntax) noexcept {
  memset(dfa, 0, sizeof(*dfa));
  // The node array holds pat_len + 1 nodes, within int.
  if (pat_len >= static_cast<size_t>(INT_MAX) / 2) return REG_ESPACE;

  dfa->caches.budget = POSRE_CACHE_BUDGET_DEFAULT;
  dfa->work_budget = static_cast<long long>(POSRE_WORK_BUDGET_DEFAULT);
  dfa->nodes_alloc = static_cast<int>(pat_len) + 1;
  dfa->str_tree_storage_idx = BIN_TREE_STORAGE_SIZE;
  dfa->nodes = re_malloc<re_token_t>(dfa->nodes_alloc);

  dfa->subexps_alloc = 1;
  dfa->subexps = re_malloc<re_subexp_t>(dfa->subexps_alloc);

  dfa->mb_cur_max = static_cast<int>(MB_CUR_MAX);
  if (dfa->mb_cur_max > 1) {
    const char *codeset = nl_langinfo(CODESET);
    dfa->is_utf8 = codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 ||
                                          strcasecmp(codeset, "UTF8") == 0);
    dfa->sb_char = re_calloc<bitset_word_t>(BITSET_WORDS);
    if (dfa->sb_char == nullptr) return REG_ESPACE;
    for (int b = 0; b < 256; ++b)
      if (btowc(b) != WEOF) bitset_set(dfa->sb_char, static_cast<unsigned>(b));
  }

  // Word bytes and single-byte folding under this (the compile's) locale;
  // the pattern's own input buffer folds through them.
  const reg_errcode_t bytes_err =
      byte_model_init(&dfa->bytes, dfa->mb_cur_max, dfa->is_utf8, (syntax & RE_IGNORE_CASE) != 0);

  if (dfa->nodes == nullptr || dfa->subexps == nullptr || bytes_err != REG_NOERROR)
    return REG_ESPACE;
  return REG_NOERROR;
}

void free_dfa_content(re_dfa_t *dfa) noexcept {
  re_free(dfa->subexps);

  if (dfa->nodes != nullptr) {
    for (int i = 0; i < dfa->nodes_len; ++i) {
      re_token_t *node = &dfa->nodes[i];
      if (node->duplicated) continue;
      if (node->type == COMPLEX_BRACKET) {
        if (node->opr.mbcset != nullptr) free_charset(node->opr.mbcset);
      } else if (node->type == SIMPLE_BRACKET) {
        re_free(node->opr.sbcset);
      }
    }
  }

  re_free(dfa->nexts);
  if (dfa->node_set_block != nullptr) {
    // Every set's elements lie in the one block (compact_program).
    re_free(dfa->node_set_block);
  } else {
    for (int i = 0; i < dfa->nodes_len; ++i) {
      if (dfa->eclosures != nullptr) re_node_set_free(&dfa->eclosures[i]);
      if (dfa->inveclosures != nullptr) re_node_set_free(&dfa->inveclosures[i]);
      if (dfa->edests != nullptr) re_node_set_free(&dfa->edests[i]);
    }
  }
  re_free(dfa->edests);
  re_free(dfa->eclosures);
  re_free(dfa->inveclosures);
  re_free(dfa->nodes);
  // Normally released with the work area already; a pattern abandoned
  // half-way may still hold it.
  re_free(dfa->org_indices);

  cache_pool_free(dfa);
  prefilter_free(dfa);
  scan_program_free(dfa);
  word_list_free(dfa);
  state_table_free(&dfa->states);

  re_free(dfa->sb_char);
  byte_model_free(&dfa->bytes);
  re_free(dfa);
}

reg_errcode_t re_compile_internal(regex_t *preg, const char *pattern, size_t length,
                                  reg_syntax_t syntax) noexcept {
  preg->can_be_null = 0;
  preg->regs_allocated = REGS_NONE;
  preg->fastmap_accurate = 0;
  preg->not_bol = 0;
  preg->not_eol = 0;
  preg->syntax = syntax;
  preg->used = 0;
  preg->re_nsub = 0;

  if (preg->allocated < sizeof(re_dfa_t)) {
    unsigned char *grown = re_realloc<unsigned char>(preg->buffer, sizeof(re_dfa_t));
    if (grown == nullptr) return REG_ESPACE;
    preg->allocated = sizeof(re_dfa_t);
    preg->buffer = grown;
  }
  preg->used = sizeof(re_dfa_t);
  re_dfa_t *dfa = dfa_of(preg);

  reg_errcode_t err = init_dfa(dfa, length, syntax);
  if (err == REG_NOERROR) {
    re_string_t regexp;
    err = re_string_construct(&regexp, pattern, static_cast<int>(length), preg->translate,
                              (syntax & RE_IGNORE_CASE) != 0, dfa);
    if (err == REG_NOERROR) {
      preg->re_nsub = 0;
      dfa->str_tree = parse(&regexp, preg, syntax, &err);
      if (dfa->str_tree == nullptr) {
        if (err == REG_NOERROR) err = REG_ESPACE;  // a parse never yields no tree
      } else {
        err = analyze(preg);
        if (err == REG_NOERROR) byte_model_build_classes(dfa);
        if (err == REG_NOERROR) err = create_initial_state(dfa);
        if (err == REG_NOERROR) err = prefilter_choose(preg, dfa);
        if (err == REG_NOERROR) err = strategy_choose(preg, dfa);
        if (err == REG_NOERROR) err = compact_program(dfa);
      }
    }
    free_workarea_compile(preg);
    re_string_destruct(&regexp);
    if (err == REG_NOERROR) return REG_NOERROR;
  }

  free_dfa_content(dfa);
  preg->buffer = nullptr;
  preg->allocated = 0;
  return err;
}

}  // namespace posre

int posre_regcomp(regex_t *preg, const char *pattern, int cflags) {
  preg->buffer = nullptr;
  preg->allocated = 0;
  preg->used = 0;

  preg->fastmap = posre::re_malloc<char>(256);
  if (preg->fastmap == nullptr) return REG_ESPACE;

  reg_syntax_t syntax =
      (cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX;
  if (cflags & REG_ICASE) syntax |= RE_IGNORE_CASE;
  if (cflags & REG_NEWLINE) {
    syntax &= ~RE_PERIOD_MATCHES_NEWLINE;
    syntax |= RE_NONMATCHING_EXCLUDES_NEWLINE;
    preg->newline_anchor = 1;
  } else {
    preg->newline_anchor = 0;
  }
  preg->no_sub = (cflags & REG_NOSUB) ? 1 : 0;
  preg->translate = nullptr;

  reg_errcode_t ret = posre::re_compile_internal(preg, pattern, strlen(pattern), syntax);

  // POSIX has no code of its own for an unmatched closing parenthesis.
  if (ret == REG_ERPAREN) ret = REG_EPAREN;

  if (ret == REG_NOERROR) {
    posre_re_compile_fastmap(preg);
  } else {
    posre::re_free(preg->fastmap);
    preg->fastmap = nullptr;
  }
  return static_cast<int>(ret);
}

const char *posre_re_compile_pattern(const char *pattern, size_t length,
                                     struct re_pattern_buffer *bufp) {
  // The pattern-buffer interface always treats newlines as line boundaries
  // and asks for registers through its search arguments.
  bufp->no_sub = 0;
  bufp->newline_anchor = 1;
  reg_errcode_t ret = posre::re_compile_internal(bufp, pattern, length, posre_re_syntax_options);
  if (ret == REG_NOERROR) return nullptr;
  return posre_re_error_msgid + posre_re_error_msgid_idx[static_cast<int>(ret)];
}

// Leaves the record with nothing to free: regfree may be called again, and
// a caller may compile into the record again once it has equipped it (a
// fastmap, a translation table) as for a first compile.
void posre_regfree(regex_t *preg) {
  if (preg->buffer != nullptr)
    posre::free_dfa_content(posre::dfa_of(preg));
  preg->buffer = nullptr;
  preg->allocated = 0;
  preg->used = 0;
  posre::re_free(preg->fastmap);
  preg->fastmap = nullptr;
  preg->fastmap_accurate = 0;
}

// ---------------------------------------------------------------------------
// The work budget (posre.h): how much back-reference and group-choosing
// work one search of the pattern may spend before it is refused.
// ---------------------------------------------------------------------------

extern "C" int posre_set_work_budget(regex_t *preg, unsigned long long units) {
  posre::re_dfa_t *dfa = posre::dfa_of(preg);
  if (dfa == nullptr) return REG_BADPAT;
  const long long b = units > static_cast<unsigned long long>(posre::kWorkBudgetMax)
                          ? posre::kWorkBudgetMax
                          : static_cast<long long>(units);
  __atomic_store_n(&dfa->work_budget, b, __ATOMIC_RELAXED);
  return 0;
}

extern "C" int posre_work_budget(const regex_t *preg, unsigned long long *units) {
  const posre::re_dfa_t *dfa = posre::dfa_of(preg);
  if (dfa == nullptr) return REG_BADPAT;
  *units = static_cast<unsigned long long>(posre::work_budget_of(dfa));
  return 0;
}
