/* posre public interface.

   The POSIX functions (regcomp, regexec, regerror, regfree) and the
   pattern-buffer interface (re_set_syntax, re_compile_pattern,
   re_compile_fastmap, re_search, re_match, re_search_2, re_match_2,
   re_set_registers) with the records, flags, syntax bits and error codes
   they use.  Plain C: this header compiles as C and as C++ (checked by
   tests/c_header_test.c).  Consumers write #include "regex.h" after adding
   the posre include directory; the installed copy lives in
   include/posre/regex.h.  Extensions (the DFA cache budget) are declared
   in posre.h.

   Link names.  Every function and object declared here has a link name
   of its own, the standard name with posre_ in front: posre_regcomp,
   posre_regexec, posre_re_search, posre_re_syntax_options, and so on;
   the message table is posre_re_error_msgid and posre_re_error_msgid_idx.
   The C library defines the standard names itself, for its own regex_t;
   with names of its own the engine never meets it, neither in a program
   that links posre statically and also loads a shared library that calls
   the C library's regcomp, nor behind a sanitizer runtime that wraps the
   C library's functions.  The libraries define no standard name.

   Unless POSRE_NO_STANDARD_NAMES is defined before this header is
   included, object-like macros at its end map each standard name to its
   link name (#define regcomp posre_regcomp, #define re_syntax_options
   posre_re_syntax_options, #define __re_error_msgid posre_re_error_msgid,
   ...), so that code keeps calling regcomp and setting re_syntax_options.
   Being macros, they rename every later use of those identifiers, a
   struct member or local variable named regexec included.  A program
   that uses such identifiers, or wants only the prefixed names, defines
   POSRE_NO_STANDARD_NAMES and calls posre_regcomp and the others by
   their link names; the types, constants and struct fields are the same
   either way.  tests/c_header_test.c checks the mapping, and
   tests/c_link_names_test.c the header without it.

   Threads.  A compiled pattern is never changed by a search: regexec may
   be called on one regex_t from any number of threads at once.  The
   pattern-buffer searches (re_search, re_match, re_search_2, re_match_2)
   may share one buffer between threads when none of them writes it:
   its fastmap is null or already compiled (call re_compile_fastmap after
   the compile), and every search passes null registers, or its own
   registers with regs_allocated set to REGS_CALLER_FIXED
   (re_set_registers).  Compiling into, freeing, or changing the fields of
   a buffer (translate, not_bol, not_eol, no_sub, newline_anchor,
   regs_allocated) must not overlap with any search of it.  re_syntax_options
   is one global word: set it before threads compile.

   regfree leaves buffer and fastmap null and allocated 0, so freeing a
   record twice is harmless, and the record may be compiled into again once
   the caller has equipped it as for a first compile.  */

#ifndef POSRE_REGEX_H
#define POSRE_REGEX_H 1

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte offset into a subject; -1 marks a group without a match.  */
typedef int32_t regoff_t;

/* The syntax word: a combination of the RE_* bits below.  */
typedef unsigned long int reg_syntax_t;

/* Inside a bracket expression a backslash quotes the next byte.  */
#define RE_BRACKET_ESCAPES ((unsigned long int) 1)
/* \+ and \? are operators, plain + and ? ordinary (and vice versa when clear).  */
#define RE_ESCAPED_REPEAT_OPS (RE_BRACKET_ESCAPES << 1)
/* [:name:] character classes inside brackets.  */
#define RE_BRACKET_CLASSES (RE_ESCAPED_REPEAT_OPS << 1)
/* ^ and $ are anchors wherever they stand.  */
#define RE_ANCHORS_ANYWHERE (RE_BRACKET_CLASSES << 1)
/* A repetition operator where an expression must begin is skipped.  */
#define RE_REPEAT_OPS_ANYWHERE (RE_ANCHORS_ANYWHERE << 1)
/* A repetition operator where an expression must begin is REG_BADRPT.  */
#define RE_REPEAT_AT_START_INVALID (RE_REPEAT_OPS_ANYWHERE << 1)
/* The period matches newline.  */
#define RE_PERIOD_MATCHES_NEWLINE (RE_REPEAT_AT_START_INVALID << 1)
/* The period does not match NUL.  */
#define RE_PERIOD_NOT_NUL (RE_PERIOD_MATCHES_NEWLINE << 1)
/* [^...] never matches newline.  */
#define RE_NONMATCHING_EXCLUDES_NEWLINE (RE_PERIOD_NOT_NUL << 1)
/* Intervals {m,n} are recognised.  */
#define RE_INTERVAL_OPS (RE_NONMATCHING_EXCLUDES_NEWLINE << 1)
/* +, ? and | are never operators.  */
#define RE_BASIC_OPS_ONLY (RE_INTERVAL_OPS << 1)
/* A newline in the pattern is an alternation operator.  */
#define RE_NEWLINE_ALTERNATES (RE_BASIC_OPS_ONLY << 1)
/* { and } delimit intervals; \{ and \} are ordinary.  */
#define RE_UNESCAPED_BRACES (RE_NEWLINE_ALTERNATES << 1)
/* ( and ) delimit groups; \( and \) are ordinary.  */
#define RE_UNESCAPED_PARENS (RE_UNESCAPED_BRACES << 1)
/* \1 to \9 are ordinary digits.  */
#define RE_NO_BACKREFS (RE_UNESCAPED_PARENS << 1)
/* | is the alternation operator; \| is ordinary.  */
#define RE_UNESCAPED_VBAR (RE_NO_BACKREFS << 1)
/* 0x10000: no effect; set in both presets.  */
/* An unmatched ) is an ordinary character.  */
#define RE_STRAY_RPAREN_ORDINARY ((unsigned long int) 0x20000)
/* 0x40000: no effect.  */
/* \w \W \s \S \b \B \< \> \` \' are ordinary characters.  */
#define RE_NO_EXTRA_ESCAPES ((unsigned long int) 0x80000)
/* 0x100000: no effect.  */
/* An invalid interval leaves its opening brace as an ordinary character.  */
#define RE_BAD_INTERVAL_LITERAL ((unsigned long int) 0x200000)
/* Compile and match without regard to case.  */
#define RE_IGNORE_CASE ((unsigned long int) 0x400000)
/* ^ in the token being read is an anchor.  */
#define RE_CARET_IS_ANCHOR ((unsigned long int) 0x800000)
/* A misplaced interval, or * or interval after a repetition, is REG_BADRPT.  */
#define RE_MISPLACED_REPEAT_INVALID ((unsigned long int) 0x1000000)

/* Presets.  */
#define RE_POSIX_BASIC_SYNTAX ((unsigned long int) 0x10102C6)
#define RE_POSIX_EXTENDED_SYNTAX ((unsigned long int) 0x3B2FC)

/* The syntax word re_compile_pattern compiles with; 0 at program start.
   Standard name: re_syntax_options.  */
extern reg_syntax_t posre_re_syntax_options;

/* regcomp flags.  */
#define REG_EXTENDED 1
#define REG_ICASE (1 << 1)
#define REG_NEWLINE (1 << 2)
#define REG_NOSUB (1 << 3)

/* regexec flags.  */
#define REG_NOTBOL 1
#define REG_NOTEOL (1 << 1)
/* The subject is string[pmatch[0].rm_so, pmatch[0].rm_eo): NUL bytes in it
   are ordinary, the end is not found with strlen, and nothing outside the
   range is read.  The range is searched as a string of its own (^ matches
   at rm_so unless REG_NOTBOL is given too); offsets in pmatch are reported
   relative to string.  pmatch must not be null, even with REG_NOSUB or
   nmatch 0.  An extension that other engines share.  */
#define REG_STARTEND (1 << 2)

/* Error codes.  */
typedef enum
{
  REG_NOERROR = 0,
  REG_NOMATCH,
  REG_BADPAT,
  REG_ECOLLATE,
  REG_ECTYPE,
  REG_EESCAPE,
  REG_ESUBREG,
  REG_EBRACK,
  REG_EPAREN,
  REG_EBRACE,
  REG_BADBR,
  REG_ERANGE,
  REG_ESPACE,
  REG_BADRPT,
  REG_EEND,
  REG_ESIZE,
  REG_ERPAREN
} reg_errcode_t;

/* The 17 messages in code order, each NUL-terminated, back to back, and
   the offset of each.  Standard names: __re_error_msgid and
   __re_error_msgid_idx.  */
extern const char posre_re_error_msgid[];
extern const size_t posre_re_error_msgid_idx[];

/* Values of regs_allocated.  */
#define REGS_NONE 0
#define REGS_GROWABLE 1
#define REGS_CALLER_FIXED 2

/* One compiled pattern.  */
struct re_pattern_buffer
{
  /* The engine's compiled pattern; null when nothing is compiled.  */
  unsigned char *buffer;
  /* Bytes allocated at buffer.  */
  unsigned long int allocated;
  /* Bytes of buffer in use.  */
  unsigned long int used;
  /* Syntax word the pattern was compiled with.  */
  reg_syntax_t syntax;
  /* Null, or 256 bytes: non-zero where a match can begin with that byte.  */
  char *fastmap;
  /* Null, or a 256-entry byte translation table owned by the caller.  */
  char *translate;
  /* Number of parenthesised groups.  */
  size_t re_nsub;
  /* The empty string can match: searches do without the fastmap.  */
  unsigned can_be_null : 1;
  /* REGS_NONE, REGS_GROWABLE or REGS_CALLER_FIXED.  */
  unsigned regs_allocated : 2;
  /* The fastmap is built for the current pattern.  */
  unsigned fastmap_accurate : 1;
  /* No sub-match positions wanted.  */
  unsigned no_sub : 1;
  /* Subject start is not the start of a line.  */
  unsigned not_bol : 1;
  /* Subject end is not the end of a line.  */
  unsigned not_eol : 1;
  /* Newlines in the subject are line boundaries.  */
  unsigned newline_anchor : 1;
};

typedef struct re_pattern_buffer regex_t;

/* Registers of the pattern-buffer interface.  */
struct re_registers
{
  unsigned num_regs;
  regoff_t *start;
  regoff_t *end;
};

/* One sub-match of the POSIX interface.  */
typedef struct
{
  regoff_t rm_so;
  regoff_t rm_eo;
} regmatch_t;

/* Pattern-buffer interface.  */
reg_syntax_t posre_re_set_syntax (reg_syntax_t syntax);
const char *posre_re_compile_pattern (const char *pattern, size_t length,
                                      struct re_pattern_buffer *buffer);
int posre_re_compile_fastmap (struct re_pattern_buffer *buffer);
int posre_re_search (struct re_pattern_buffer *buffer, const char *string,
                     int length, int start, int range,
                     struct re_registers *regs);
int posre_re_search_2 (struct re_pattern_buffer *buffer, const char *string1,
                       int length1, const char *string2, int length2,
                       int start, int range, struct re_registers *regs,
                       int stop);
int posre_re_match (struct re_pattern_buffer *buffer, const char *string,
                    int length, int start, struct re_registers *regs);
int posre_re_match_2 (struct re_pattern_buffer *buffer, const char *string1,
                      int length1, const char *string2, int length2,
                      int start, struct re_registers *regs, int stop);
void posre_re_set_registers (struct re_pattern_buffer *buffer,
                             struct re_registers *regs, unsigned num_regs,
                             regoff_t *starts, regoff_t *ends);

/* POSIX interface.  */
int posre_regcomp (regex_t *preg, const char *pattern, int cflags);
int posre_regexec (const regex_t *preg, const char *string, size_t nmatch,
                   regmatch_t pmatch[], int eflags);
size_t posre_regerror (int errcode, const regex_t *preg, char *errbuf,
                       size_t errbuf_size);
void posre_regfree (regex_t *preg);

#ifdef __cplusplus
}
#endif

/* The standard names, mapped to the link names (see the top of this
   file); POSRE_NO_STANDARD_NAMES leaves them undefined.  */
#ifndef POSRE_NO_STANDARD_NAMES
#define regcomp posre_regcomp
#define regexec posre_regexec
#define regerror posre_regerror
#define regfree posre_regfree
#define re_set_syntax posre_re_set_syntax
#define re_compile_pattern posre_re_compile_pattern
#define re_compile_fastmap posre_re_compile_fastmap
#define re_search posre_re_search
#define re_search_2 posre_re_search_2
#define re_match posre_re_match
#define re_match_2 posre_re_match_2
#define re_set_registers posre_re_set_registers
#define re_syntax_options posre_re_syntax_options
#define __re_error_msgid posre_re_error_msgid
#define __re_error_msgid_idx posre_re_error_msgid_idx
#endif

#endif /* POSRE_REGEX_H */
