/* The public headers as a C11 program that wants the link names only.

   With POSRE_NO_STANDARD_NAMES defined before inclusion, regex.h and
   posre.h must define no macro for a standard name, so that the program
   may use regcomp, re_search or re_syntax_options as identifiers of its
   own (here: the members of a table of entry points), while every type,
   constant and record field stays as without it and the engine is reached
   through posre_regcomp and the other link names.  Compiled as strict C11
   with warnings as errors and run as the CTest test c_link_names; the
   clean-room check clean_room_executables confirms that the binary takes
   every entry point from posre and none from the C library.  */

#define POSRE_NO_STANDARD_NAMES 1
#include "regex.h"
#include "posre.h"

#include <stdio.h>
#include <string.h>

#if defined regcomp || defined regexec || defined regerror || defined regfree    \
    || defined re_set_syntax || defined re_compile_pattern                      \
    || defined re_compile_fastmap || defined re_search || defined re_search_2   \
    || defined re_match || defined re_match_2 || defined re_set_registers       \
    || defined re_syntax_options || defined __re_error_msgid                    \
    || defined __re_error_msgid_idx
#error "POSRE_NO_STANDARD_NAMES left a standard name defined"
#endif

static int failures;

#define CHECK(cond)                                                          \
  do                                                                         \
    {                                                                        \
      if (!(cond))                                                           \
        {                                                                    \
          fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                   \
          failures++;                                                        \
        }                                                                    \
    }                                                                        \
  while (0)

/* A program's own table whose members carry the standard names: with the
   mapping off they are plain identifiers.  */
struct entry_points
{
  int (*regcomp) (regex_t *, const char *, int);
  int (*regexec) (const regex_t *, const char *, size_t, regmatch_t[], int);
  size_t (*regerror) (int, const regex_t *, char *, size_t);
  void (*regfree) (regex_t *);
  reg_syntax_t (*re_set_syntax) (reg_syntax_t);
  const char *(*re_compile_pattern) (const char *, size_t,
                                     struct re_pattern_buffer *);
  int (*re_compile_fastmap) (struct re_pattern_buffer *);
  int (*re_search) (struct re_pattern_buffer *, const char *, int, int, int,
                    struct re_registers *);
  int (*re_search_2) (struct re_pattern_buffer *, const char *, int,
                      const char *, int, int, int, struct re_registers *, int);
  int (*re_match) (struct re_pattern_buffer *, const char *, int, int,
                   struct re_registers *);
  int (*re_match_2) (struct re_pattern_buffer *, const char *, int,
                     const char *, int, int, struct re_registers *, int);
  void (*re_set_registers) (struct re_pattern_buffer *, struct re_registers *,
                            unsigned, regoff_t *, regoff_t *);
  reg_syntax_t *re_syntax_options;
};

static const struct entry_points posre = {
  posre_regcomp,      posre_regexec,      posre_regerror,
  posre_regfree,      posre_re_set_syntax, posre_re_compile_pattern,
  posre_re_compile_fastmap, posre_re_search, posre_re_search_2,
  posre_re_match,     posre_re_match_2,   posre_re_set_registers,
  &posre_re_syntax_options,
};

static void
check_posix (void)
{
  regex_t re;
  regmatch_t m[2];
  char msg[32];

  CHECK (posre.regcomp (&re, "x(y+)z", REG_EXTENDED | REG_NEWLINE) == 0);
  CHECK (re.re_nsub == 1 && re.newline_anchor == 1);
  CHECK (posre.regexec (&re, "axyyzb", 2, m, 0) == 0);
  CHECK (m[0].rm_so == 1 && m[0].rm_eo == 5 && m[1].rm_so == 2 && m[1].rm_eo == 4);
  CHECK (posre.regexec (&re, "xz", 0, NULL, 0) == REG_NOMATCH);
  posre.regfree (&re);
  CHECK (re.buffer == NULL && re.fastmap == NULL);

  CHECK (posre.regcomp (&re, "[[:nope:]]", 0) == REG_ECTYPE);
  CHECK (posre.regerror (REG_ECTYPE, &re, msg, sizeof msg) == 29);
  CHECK (strcmp (msg, "Invalid character class name") == 0);
  CHECK (strcmp (posre_re_error_msgid + posre_re_error_msgid_idx[REG_ECTYPE],
                 msg) == 0);
}

static void
check_pattern_buffer (void)
{
  struct re_pattern_buffer buf;
  struct re_registers regs;
  char fastmap[256];
  regoff_t starts[2], ends[2];

  CHECK (*posre.re_syntax_options == 0);
  CHECK (posre.re_set_syntax (RE_POSIX_BASIC_SYNTAX) == 0);
  CHECK (*posre.re_syntax_options == RE_POSIX_BASIC_SYNTAX);

  memset (&buf, 0, sizeof buf);
  buf.fastmap = fastmap;
  CHECK (posre.re_compile_pattern ("b\\(c*\\)d", 8, &buf) == NULL);
  CHECK (buf.syntax == RE_POSIX_BASIC_SYNTAX);
  CHECK (posre.re_compile_fastmap (&buf) == 0);
  CHECK (fastmap['b'] && !fastmap['c']);

  posre.re_set_registers (&buf, &regs, 2, starts, ends);
  CHECK (buf.regs_allocated == REGS_GROWABLE);
  buf.regs_allocated = REGS_CALLER_FIXED;
  CHECK (posre.re_search (&buf, "abccd", 5, 0, 5, &regs) == 1);
  CHECK (starts[0] == 1 && ends[0] == 5 && starts[1] == 2 && ends[1] == 4);
  CHECK (posre.re_match (&buf, "abccd", 5, 1, NULL) == 4);
  CHECK (posre.re_search_2 (&buf, "ab", 2, "cd", 2, 0, 4, NULL, 4) == 1);
  CHECK (posre.re_match_2 (&buf, "ab", 2, "cd", 2, 1, NULL, 4) == 3);

  /* The extensions keep their own names either way.  */
  CHECK (posre_set_cache_budget (&buf, POSRE_CACHE_BUDGET_DEFAULT) == 0);

  buf.fastmap = NULL;  /* on the stack: regfree must not free it */
  posre.regfree (&buf);
}

int
main (void)
{
  check_posix ();
  check_pattern_buffer ();
  if (failures != 0)
    {
      fprintf (stderr, "%d checks failed\n", failures);
      return 1;
    }
  puts ("regex.h without standard names: all checks passed");
  return 0;
}
