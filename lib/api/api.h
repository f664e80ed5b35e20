// The entry points' own helpers: the compile driver and the compiled
// pattern's life cycle (api/compile.cpp), and the stubs behind the
// pattern-buffer searches (api/search.cpp).  The entry points themselves
// are declared in regex.h and posre.h, and defined under their link names
// (posre_regcomp, posre_re_search, posre_re_syntax_options, ...): the
// engine is compiled with POSRE_NO_STANDARD_NAMES, so a standard name
// used in its code fails to compile instead of reaching the C library.
//
// Tested by tests/compile_test.cpp, tests/search_test.cpp and the
// allocation sweeps.

#ifndef POSRE_API_API_H
#define POSRE_API_API_H 1

#include <stddef.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;

// --- api/compile.cpp: the compile driver, and the compiled pattern's
// creation and release.
reg_errcode_t re_compile_internal(regex_t *preg, const char *pattern, size_t length,
                                  reg_syntax_t syntax) noexcept;
// Starts a compiled pattern for a pattern of pat_len bytes compiled under
// `syntax` in the current locale (only RE_IGNORE_CASE matters here: it
// decides the byte model's folding).
reg_errcode_t init_dfa(re_dfa_t *dfa, size_t pat_len, reg_syntax_t syntax) noexcept;
void free_dfa_content(re_dfa_t *dfa) noexcept;

// --- api/search.cpp: registers and the stubs behind the pattern-buffer
// searches.
unsigned int re_copy_regs(re_registers *regs, const regmatch_t *pmatch, size_t nregs,
                          unsigned int regs_allocated) noexcept;
int re_search_stub(regex_t *bufp, const char *string, int length, int start, int range,
                   int stop, re_registers *regs, int ret_len) noexcept;
int re_search_2_stub(regex_t *bufp, const char *string1, int length1, const char *string2,
                     int length2, int start, int range, re_registers *regs, int stop,
                     int ret_len) noexcept;

}  // namespace posre

#endif  // POSRE_API_API_H
