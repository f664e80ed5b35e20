// The standard POSIX names, defined in the test binary and forwarding to
// the engine.  GoogleTest's compiled library (libgtest.a) calls regcomp,
// regexec and regfree for its regular-expression matchers; posre's
// libraries define only the posre_ link names, so without these
// definitions those calls would reach the C library, and the link guard
// (cmake/check_symbols.sh link-guard) deletes any binary of ours with an
// undefined standard name.  No test relies on GoogleTest's matchers; this
// only keeps the C library's regex out of the binary.  The libraries never
// define a standard name (clean_room_library, clean_room_shared_library).
//
// Checked by clean_room_executables, which requires posre_tests to carry
// no undefined entry point.

#define POSRE_NO_STANDARD_NAMES 1
#include "regex.h"

extern "C" {

int regcomp(regex_t *preg, const char *pattern, int cflags) {
  return posre_regcomp(preg, pattern, cflags);
}

int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[],
            int eflags) {
  return posre_regexec(preg, string, nmatch, pmatch, eflags);
}

size_t regerror(int errcode, const regex_t *preg, char *errbuf, size_t errbuf_size) {
  return posre_regerror(errcode, preg, errbuf, errbuf_size);
}

void regfree(regex_t *preg) { posre_regfree(preg); }

}  // extern "C"
