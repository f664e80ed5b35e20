/* The public header as a C11 program sees it.

   Compiled as strict C11 with -Wall -Wextra -Wpedantic -Werror, this
   checks at compile time that regex.h is plain C and that every type,
   field, flag, syntax bit, preset, error code and register mode has the
   type, order and value that callers rely on (field types through
   _Generic, layout through offsetof, values through _Static_assert).  At
   run time it checks bit-field widths, the message table, regerror and
   re_set_syntax, that every standard name maps to its posre_ link name,
   and calls every entry point once through the C linkage (a smoke test:
   behaviour is covered by the GoogleTest suite), and the extensions of
   posre.h likewise.  Run as the CTest tests c_header, linked with the
   static library, and c_header_shared, linked with the shared one (there
   re_syntax_options and the message table are the library's objects, seen
   through the dynamic linker).  */

#include "regex.h"
#include "posre.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shared tally of run-time failures: CHECK and check_link_names add to it, and main turns it into
   the exit status. Since a failure is only counted, one run can report several. */
static int failures;

/* Two steps are needed because an operand of # is not macro-expanded. STR (regcomp) would give
   "regcomp", while XSTR (regcomp) expands its argument first and so yields "posre_regcomp". */
#define STR(x) #x
#define XSTR(x) STR (x)

/* Evaluates cond once, whether or not NDEBUG is defined, so calls with side effects may stand
   inside it. A failed check prints and counts but does not return, so code that depends on the
   result needs its own guard. The do-while wrapper makes it a single statement, usable as the body
   of an unbraced if. */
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

/* _Generic selects by type without evaluating expr, and the 1 or 0 it yields is an integer
   constant when both results are literals, so this works in _Static_assert as well as in CHECK. A
   type of equal size is not enough: where unsigned long and unsigned long long are both 64 bits
   wide, they still differ here. */
#define HAS_TYPE(expr, type) _Generic ((expr), type : 1, default : 0)

/* Scalar types.  */
_Static_assert (sizeof (regoff_t) == 4, "regoff_t is 32 bits");
_Static_assert ((regoff_t) -1 < 0, "regoff_t is signed");
_Static_assert (HAS_TYPE ((regoff_t) 0, int32_t), "regoff_t is int32_t");
/* Converting -1 to an unsigned type wraps to its largest value, which is positive; a signed type
   would keep -1 and fail. */
_Static_assert ((reg_syntax_t) -1 > 0, "reg_syntax_t is unsigned");
_Static_assert (HAS_TYPE ((reg_syntax_t) 0, unsigned long), "reg_syntax_t");
_Static_assert (sizeof (reg_errcode_t) <= sizeof (int), "reg_errcode_t");

/* regmatch_t and re_registers: field order and types.  */
_Static_assert (offsetof (regmatch_t, rm_so) == 0, "rm_so first");
/* Equality, not just order: the end offset follows the start offset with no padding between them. */
_Static_assert (offsetof (regmatch_t, rm_eo) == sizeof (regoff_t), "rm_eo");
/* Only the order is asserted, since the padding between an unsigned and a pointer depends on the
   platform. */
_Static_assert (offsetof (struct re_registers, num_regs)
                < offsetof (struct re_registers, start), "num_regs, start");
_Static_assert (offsetof (struct re_registers, start)
                < offsetof (struct re_registers, end), "start, end");

/* The pattern buffer: field order, and the seven bit-fields share one
   unsigned word after re_nsub.  */
_Static_assert (offsetof (regex_t, buffer) == 0, "buffer first");
/* Together with the zero offset of buffer, this chain of strict inequalities fixes the order of
   the ordinary members up to re_nsub. The flags cannot join it, because offsetof does not accept a
   bit-field. */
_Static_assert (offsetof (regex_t, buffer) < offsetof (regex_t, allocated), "");
_Static_assert (offsetof (regex_t, allocated) < offsetof (regex_t, used), "");
_Static_assert (offsetof (regex_t, used) < offsetof (regex_t, syntax), "");
_Static_assert (offsetof (regex_t, syntax) < offsetof (regex_t, fastmap), "");
_Static_assert (offsetof (regex_t, fastmap) < offsetof (regex_t, translate), "");
_Static_assert (offsetof (regex_t, translate) < offsetof (regex_t, re_nsub), "");
/* The offset just past one unsigned word placed directly after re_nsub, worked out from re_nsub
   because the flags have no offset of their own. */
#define BITS_END (offsetof (regex_t, re_nsub) + sizeof (size_t) + sizeof (unsigned))
/* Rounds BITS_END up to the alignment of the struct, as the compiler pads its size. With 8-byte
   longs and pointers, re_nsub is at 48, BITS_END is 48 + 8 + 4 = 60, and (60 + 7) / 8 * 8 gives
   64. */
_Static_assert (sizeof (regex_t)
                == (BITS_END + _Alignof (regex_t) - 1) / _Alignof (regex_t)
                     * _Alignof (regex_t),
                "the flags take one unsigned word");
_Static_assert (HAS_TYPE ((struct re_pattern_buffer *) 0, regex_t *),
                "regex_t names struct re_pattern_buffer");

/* POSIX flags.  */
_Static_assert (REG_EXTENDED == 1 && REG_ICASE == 2 && REG_NEWLINE == 4
                && REG_NOSUB == 8, "cflags");
/* These reuse the values of REG_EXTENDED and REG_ICASE without a clash: the former go to regexec
   and the latter to regcomp. */
_Static_assert (REG_NOTBOL == 1 && REG_NOTEOL == 2, "eflags");

/* Syntax bits.  */
_Static_assert (RE_BRACKET_ESCAPES == 0x1, "");
_Static_assert (RE_ESCAPED_REPEAT_OPS == 0x2, "");
_Static_assert (RE_BRACKET_CLASSES == 0x4, "");
_Static_assert (RE_ANCHORS_ANYWHERE == 0x8, "");
_Static_assert (RE_REPEAT_OPS_ANYWHERE == 0x10, "");
_Static_assert (RE_REPEAT_AT_START_INVALID == 0x20, "");
_Static_assert (RE_PERIOD_MATCHES_NEWLINE == 0x40, "");
_Static_assert (RE_PERIOD_NOT_NUL == 0x80, "");
_Static_assert (RE_NONMATCHING_EXCLUDES_NEWLINE == 0x100, "");
_Static_assert (RE_INTERVAL_OPS == 0x200, "");
_Static_assert (RE_BASIC_OPS_ONLY == 0x400, "");
_Static_assert (RE_NEWLINE_ALTERNATES == 0x800, "");
_Static_assert (RE_UNESCAPED_BRACES == 0x1000, "");
_Static_assert (RE_UNESCAPED_PARENS == 0x2000, "");
_Static_assert (RE_NO_BACKREFS == 0x4000, "");
_Static_assert (RE_UNESCAPED_VBAR == 0x8000, "");
/* The sequence skips 0x10000 here. That bit has no name in these checks, yet both presets below
   include it as a bare number. */
_Static_assert (RE_STRAY_RPAREN_ORDINARY == 0x20000, "");
_Static_assert (RE_NO_EXTRA_ESCAPES == 0x80000, "");
_Static_assert (RE_BAD_INTERVAL_LITERAL == 0x200000, "");
_Static_assert (RE_IGNORE_CASE == 0x400000, "");
_Static_assert (RE_CARET_IS_ANCHOR == 0x800000, "");
_Static_assert (RE_MISPLACED_REPEAT_INVALID == 0x1000000, "");

/* Presets, as the sums of their bits.  */
_Static_assert (RE_POSIX_BASIC_SYNTAX == 0x10102C6, "");
/* The literal value and the sum are both asserted, so a bit that moves and a preset that changes
   are each noticed. The low bits add up to 0x2C6; 0x10000 and 0x1000000 complete 0x10102C6. */
_Static_assert (RE_POSIX_BASIC_SYNTAX
                == (RE_ESCAPED_REPEAT_OPS | RE_BRACKET_CLASSES
                    | RE_PERIOD_MATCHES_NEWLINE | RE_PERIOD_NOT_NUL
                    | RE_INTERVAL_OPS | 0x10000 | RE_MISPLACED_REPEAT_INVALID),
                "basic preset");
_Static_assert (RE_POSIX_EXTENDED_SYNTAX == 0x3B2FC, "");
/* The bits up to 0x80 give 0xFC, the interval, brace, parenthesis and bar bits bring it to 0xB2FC,
   and 0x10000 with 0x20000 makes 0x3B2FC. */
_Static_assert (RE_POSIX_EXTENDED_SYNTAX
                == (RE_BRACKET_CLASSES | RE_ANCHORS_ANYWHERE
                    | RE_REPEAT_OPS_ANYWHERE | RE_REPEAT_AT_START_INVALID
                    | RE_PERIOD_MATCHES_NEWLINE | RE_PERIOD_NOT_NUL
                    | RE_INTERVAL_OPS | RE_UNESCAPED_BRACES
                    | RE_UNESCAPED_PARENS | RE_UNESCAPED_VBAR | 0x10000
                    | RE_STRAY_RPAREN_ORDINARY),
                "extended preset");

/* Error codes.  */
_Static_assert (REG_NOERROR == 0 && REG_NOMATCH == 1 && REG_BADPAT == 2
                && REG_ECOLLATE == 3 && REG_ECTYPE == 4 && REG_EESCAPE == 5
                && REG_ESUBREG == 6 && REG_EBRACK == 7 && REG_EPAREN == 8
                && REG_EBRACE == 9 && REG_BADBR == 10 && REG_ERANGE == 11
                && REG_ESPACE == 12 && REG_BADRPT == 13 && REG_EEND == 14
                && REG_ESIZE == 15 && REG_ERPAREN == 16,
                "error codes");

/* Register modes.  */
_Static_assert (REGS_NONE == 0 && REGS_GROWABLE == 1 && REGS_CALLER_FIXED == 2,
                "regs_allocated values");

/* Indexed by error code, so the order must follow the REG_ values asserted above. The lengths
   matter too: check_messages derives the expected table offsets from them. */
static const char *const messages[17] = {
  "Success",
  "No match",
  "Invalid regular expression",
  "Invalid collation character",
  "Invalid character class name",
  "Trailing backslash",
  "Invalid back reference",
  "Unmatched [ or [^",
  "Unmatched ( or \\(",
  "Unmatched \\{",
  "Invalid content of \\{\\}",
  "Invalid range end",
  "Memory exhausted",
  "Invalid preceding regular expression",
  "Premature end of regular expression",
  "Regular expression too big",
  "Unmatched ) or \\)",
};

/* The records can stay uninitialised because HAS_TYPE looks only at the type of its operand.
   Bit-fields are left to the two functions that follow. */
static void
check_field_types (void)
{
  regex_t re;
  regmatch_t m;
  struct re_registers regs;
  CHECK (HAS_TYPE (re.buffer, unsigned char *));
  CHECK (HAS_TYPE (re.allocated, unsigned long));
  CHECK (HAS_TYPE (re.used, unsigned long));
  CHECK (HAS_TYPE (re.syntax, reg_syntax_t));
  CHECK (HAS_TYPE (re.fastmap, char *));
  CHECK (HAS_TYPE (re.translate, char *));
  CHECK (HAS_TYPE (re.re_nsub, size_t));
  CHECK (HAS_TYPE (m.rm_so, regoff_t));
  CHECK (HAS_TYPE (m.rm_eo, regoff_t));
  CHECK (HAS_TYPE (regs.num_regs, unsigned));
  CHECK (HAS_TYPE (regs.start, regoff_t *));
  CHECK (HAS_TYPE (regs.end, regoff_t *));
  CHECK (HAS_TYPE (re_syntax_options, reg_syntax_t));
  (void) re;
  (void) m;
  (void) regs;
}

/* Stores all ones into each flag and reads back its width.  */
static void
check_bit_field_widths (void)
{
  /* Reading through volatile keeps the value from being a known constant, so the stores below do
     not draw constant-truncation warnings, which -Werror would make fatal. An unsigned field keeps
     the low bits: one bit reads back 1, two bits read back 3, and a wider field would read back
     more. */
  volatile unsigned ones = ~0u;
  regex_t re;
  memset (&re, 0, sizeof re);
  re.can_be_null = ones;
  re.regs_allocated = ones;
  re.fastmap_accurate = ones;
  re.no_sub = ones;
  re.not_bol = ones;
  re.not_eol = ones;
  re.newline_anchor = ones;
  CHECK (re.can_be_null == 1);
  CHECK (re.regs_allocated == 3);
  CHECK (re.fastmap_accurate == 1);
  CHECK (re.no_sub == 1);
  CHECK (re.not_bol == 1);
  CHECK (re.not_eol == 1);
  CHECK (re.newline_anchor == 1);
  /* The stores must not spill into neighbouring members, above all re_nsub, which sits right
     before the flags. */
  CHECK (re.buffer == NULL && re.re_nsub == 0);
}

/* The seven flags are declared in order in one unsigned word: under the
   System V ABI on a little-endian machine the first declared takes the
   lowest bit, so each flag alone shows up at a known bit of the word that
   follows re_nsub.  */
static unsigned
flag_word (const regex_t *re)
{
  /* Copied bytewise because bit-fields have no address to take. The offset relies on the layout
     asserted with BITS_END. */
  unsigned w;
  memcpy (&w, (const char *) re + offsetof (regex_t, re_nsub) + sizeof (size_t),
          sizeof w);
  return w;
}

static void
check_bit_field_order (void)
{
#if defined __BYTE_ORDER__ && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  /* The record is cleared before each store so that the word holds one flag alone. regs_allocated
     is two bits wide and starts at bit 1, so 3 appears as 0x6 and the next flag moves on to bit 3,
     0x8. On other byte orders the function has no body. */
  regex_t re;
  memset (&re, 0, sizeof re);
  re.can_be_null = 1;
  CHECK (flag_word (&re) == 0x1);
  memset (&re, 0, sizeof re);
  re.regs_allocated = 3;
  CHECK (flag_word (&re) == 0x6);
  memset (&re, 0, sizeof re);
  re.fastmap_accurate = 1;
  CHECK (flag_word (&re) == 0x8);
  memset (&re, 0, sizeof re);
  re.no_sub = 1;
  CHECK (flag_word (&re) == 0x10);
  memset (&re, 0, sizeof re);
  re.not_bol = 1;
  CHECK (flag_word (&re) == 0x20);
  memset (&re, 0, sizeof re);
  re.not_eol = 1;
  CHECK (flag_word (&re) == 0x40);
  memset (&re, 0, sizeof re);
  re.newline_anchor = 1;
  CHECK (flag_word (&re) == 0x80);
#endif
}

static void
check_messages (void)
{
  /* Where the current message should start in the library's joined text, with one NUL after each
     message. "Success" takes 7 + 1 bytes, so code 1 starts at 8, and "No match" takes 9, so code 2
     starts at 17. */
  size_t offset = 0;
  for (int code = 0; code < 17; code++)
    {
      char buf[64];
      size_t len = strlen (messages[code]);
      CHECK (__re_error_msgid_idx[code] == offset);
      CHECK (strcmp (__re_error_msgid + __re_error_msgid_idx[code],
                     messages[code]) == 0);
      /* The result counts the terminating NUL, hence len + 1. */
      CHECK (regerror (code, NULL, buf, sizeof buf) == len + 1);
      CHECK (strcmp (buf, messages[code]) == 0);
      offset += len + 1;
    }
  /* The seventeen lengths plus their NULs, a cross-check on the local list itself. */
  CHECK (offset == 369);

  /* A short buffer gets a truncated but terminated string, four characters and a NUL, while the
     result is still the full size needed: 17 + 1. With size 0 and a null buffer, the call only
     asks for that size. */
  char small[5];
  CHECK (regerror (REG_ERPAREN, NULL, small, sizeof small) == 18);
  CHECK (strcmp (small, "Unma") == 0);
  CHECK (regerror (REG_ESPACE, NULL, NULL, 0) == 17);
}

/* Each standard name expands to its link name.  */
static void
check_link_names (void)
{
  static const char *const names[][2] = {
    { XSTR (regcomp), "posre_regcomp" },
    { XSTR (regexec), "posre_regexec" },
    { XSTR (regerror), "posre_regerror" },
    { XSTR (regfree), "posre_regfree" },
    { XSTR (re_set_syntax), "posre_re_set_syntax" },
    { XSTR (re_compile_pattern), "posre_re_compile_pattern" },
    { XSTR (re_compile_fastmap), "posre_re_compile_fastmap" },
    { XSTR (re_search), "posre_re_search" },
    { XSTR (re_search_2), "posre_re_search_2" },
    { XSTR (re_match), "posre_re_match" },
    { XSTR (re_match_2), "posre_re_match_2" },
    { XSTR (re_set_registers), "posre_re_set_registers" },
    { XSTR (re_syntax_options), "posre_re_syntax_options" },
    { XSTR (__re_error_msgid), "posre_re_error_msgid" },
    { XSTR (__re_error_msgid_idx), "posre_re_error_msgid_idx" },
  };
  /* Compares text rather than using CHECK, so that the report can show what the name really
     expanded to; it therefore has to raise the failure count itself. */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (strcmp (names[i][0], names[i][1]) != 0)
      {
        fprintf (stderr, "regex.h maps a standard name to %s, expected %s\n",
                 names[i][0], names[i][1]);
        failures++;
      }
}

/* Depends on running before any other call to re_set_syntax, since it expects the initial word to
   be 0. Each call returns the previous word, which is how the second one sees the basic preset.
   The extended preset is left in force on return. */
static void
check_syntax_word (void)
{
  CHECK (re_syntax_options == 0);
  CHECK (re_set_syntax (RE_POSIX_BASIC_SYNTAX) == 0);
  CHECK (re_set_syntax (RE_POSIX_EXTENDED_SYNTAX) == RE_POSIX_BASIC_SYNTAX);
  CHECK (re_syntax_options == RE_POSIX_EXTENDED_SYNTAX);
}

static void
check_posix_calls (void)
{
  regex_t re;
  regmatch_t m[2];

  /* The global syntax word still holds the extended preset here, yet \( \) must group: regcomp
     takes its syntax from cflags, not from that word. */
  CHECK (regcomp (&re, "a\\(b*\\)c", 0) == 0);
  CHECK (re.re_nsub == 1);
  CHECK (regexec (&re, "xabbc", 2, m, 0) == 0);
  /* Offsets are half-open: in "xabbc" the match "abbc" is 1 to 5 and the group "bb" is 2 to 4. */
  CHECK (m[0].rm_so == 1 && m[0].rm_eo == 5);
  CHECK (m[1].rm_so == 2 && m[1].rm_eo == 4);
  regfree (&re);

  /* Combines the four cflags. REG_ICASE lets B match b, and REG_NEWLINE lets ^ match after the
     newline in "a\nb". With REG_NOSUB no offsets are wanted, so the searches pass no match array. */
  CHECK (regcomp (&re, "^B", REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB) == 0);
  CHECK (re.newline_anchor == 1 && re.no_sub == 1);
  CHECK (regexec (&re, "a\nb", 0, NULL, 0) == 0);
  /* REG_NOTBOL stops the start of the string from counting as a line start, and there is no
     newline to provide another. */
  CHECK (regexec (&re, "b", 0, NULL, REG_NOTBOL) == REG_NOMATCH);
  regfree (&re);

  CHECK (regcomp (&re, "a$", REG_EXTENDED) == 0);
  CHECK (regexec (&re, "a", 0, NULL, REG_NOTEOL) == REG_NOMATCH);
  regfree (&re);

  /* regcomp reports the unopened \) as REG_EPAREN, whereas re_compile_pattern answers the same
     pattern with the text of REG_ERPAREN, as checked in check_pattern_buffer_calls. Keep the two
     expectations apart. */
  CHECK (regcomp (&re, "\\)", 0) == REG_EPAREN);

  /* The extended preset reads a stray ) as an ordinary character.  */
  CHECK (regcomp (&re, "a)", REG_EXTENDED) == 0);
  CHECK (regexec (&re, "xa)", 1, m, 0) == 0);
  CHECK (m[0].rm_so == 1 && m[0].rm_eo == 3);
  regfree (&re);
}

static void
check_pattern_buffer_calls (void)
{
  struct re_pattern_buffer buf;
  struct re_registers regs;
  /* A zeroed buffer is the starting state for re_compile_pattern: no program storage yet, and
     regs_allocated equal to REGS_NONE. */
  memset (&buf, 0, sizeof buf);
  memset (&regs, 0, sizeof regs);
  /* One entry for each of the 256 byte values. It comes from malloc because regfree below releases
     it along with the compiled pattern. */
  buf.fastmap = malloc (256);
  buf.translate = NULL;
  CHECK (buf.fastmap != NULL);

  /* Unlike regcomp, re_compile_pattern reads the global syntax word, so this must come first. The
     word used is then recorded in buf.syntax. */
  re_set_syntax (RE_POSIX_EXTENDED_SYNTAX);
  CHECK (re_compile_pattern ("a(b)c", 5, &buf) == NULL);
  CHECK (buf.syntax == RE_POSIX_EXTENDED_SYNTAX);
  CHECK (re_compile_fastmap (&buf) == 0);
  /* Start 0 and range 6 allow starts from 0 to 6; the result is the position of the match. As
     regs_allocated was REGS_NONE, the library allocates the register arrays and switches to
     REGS_GROWABLE. */
  CHECK (re_search (&buf, "xxabcx", 6, 0, 6, &regs) == 2);
  CHECK (buf.regs_allocated == REGS_GROWABLE);
  CHECK (regs.num_regs >= 2);
  /* CHECK does not stop on failure, so this guard keeps the element reads within the arrays. */
  if (regs.num_regs >= 2)
    CHECK (regs.start[0] == 2 && regs.end[0] == 5 && regs.start[1] == 3
           && regs.end[1] == 4);
  /* A negative range searches backwards: starts 5, 4 and 3 fail before 2 matches. */
  CHECK (re_search (&buf, "xxabcx", 6, 5, -5, NULL) == 2);
  /* re_match tries one position only and returns the length matched, 3 for "abc", not a position;
     -1 means no match there. */
  CHECK (re_match (&buf, "xxabcx", 6, 2, NULL) == 3);
  CHECK (re_match (&buf, "xxabcx", 6, 1, NULL) == -1);
  /* The two pieces act as one string "xxabcx", with the match crossing the join. Positions count
     from the start of the first piece, and the last argument is the offset at which matching must
     stop. */
  CHECK (re_search_2 (&buf, "xxa", 3, "bcx", 3, 0, 6, NULL, 6) == 2);
  CHECK (re_match_2 (&buf, "xxa", 3, "bcx", 3, 2, NULL, 6) == 3);

  /* The arrays belong to the caller and must be freed before re_set_registers, which overwrites
     both pointers with null and would leave nothing to free them by. */
  free (regs.start);
  free (regs.end);
  re_set_registers (&buf, &regs, 0, NULL, NULL);
  CHECK (buf.regs_allocated == REGS_NONE);
  CHECK (regs.num_regs == 0 && regs.start == NULL && regs.end == NULL);
  regfree (&buf);

  re_set_syntax (RE_POSIX_BASIC_SYNTAX);
  /* Clears what the first half left behind, so this compile starts with no fastmap and no register
     state. */
  memset (&buf, 0, sizeof buf);
  {
    const char *msg = re_compile_pattern ("\\)", 2, &buf);
    CHECK (msg != NULL && strcmp (msg, "Unmatched ) or \\)") == 0);
  }
  regfree (&buf);
}

static void
check_extensions (void)
{
  regex_t re;
  struct posre_cache_stats stats;
  unsigned long long units = 0;
  CHECK (regcomp (&re, "\\(a\\)\\1", 0) == 0);
  /* The budget calls act on an already compiled pattern and return 0 on success. The defaults are
     read back before the first search and before the work budget is changed. */
  CHECK (posre_set_cache_budget (&re, POSRE_CACHE_BUDGET_DEFAULT) == 0);
  CHECK (posre_cache_stats (&re, &stats) == 0);
  CHECK (stats.budget == POSRE_CACHE_BUDGET_DEFAULT);
  CHECK (posre_work_budget (&re, &units) == 0);
  CHECK (units == POSRE_WORK_BUDGET_DEFAULT);
  /* The search for "aa" in "xaa" must still succeed within this much smaller budget. */
  CHECK (posre_set_work_budget (&re, 1000) == 0);
  CHECK (regexec (&re, "xaa", 0, NULL, 0) == 0);
  /* A back-reference search is per-start from its start: no scan hands
     over and none is restarted.  */
  CHECK (posre_cache_stats (&re, &stats) == 0);
  CHECK (stats.handovers == 0 && stats.restarts == 0);
  regfree (&re);
}

int
main (void)
{
  check_field_types ();
  check_bit_field_widths ();
  check_bit_field_order ();
  check_messages ();
  check_link_names ();
  /* Keep this ahead of check_pattern_buffer_calls, which changes the global syntax word that it
     expects to find at 0. */
  check_syntax_word ();
  check_posix_calls ();
  check_pattern_buffer_calls ();
  check_extensions ();
  /* The nonzero exit status is what CTest reads as a failed test. */
  if (failures != 0)
    {
      fprintf (stderr, "%d checks failed\n", failures);
      return 1;
    }
  puts ("regex.h: all checks passed");
  return 0;
}
