/* posre-driver: regression program for the posre engine.

   Loads the text file named by its one argument, checks that it converts
   completely from ISO-8859-1 to UTF-8 (the UTF-8 copy is never searched),
   and runs seven fixed basic regular expressions over the file's bytes,
   each four times: forwards through regcomp/regexec and backwards through
   re_compile_pattern/re_search with a negative range, each case-sensitively
   and case-insensitively.  Every match is printed as the whole line that
   holds it; the number of matching lines of each run is compared with a
   count built in for driver/sample.txt.  Exit status 0 when all 28 counts
   agree, 1 otherwise or on any failure (reported through error(3)).

   Cost: each forward run is one scan of the text plus one regexec call per
   matching line; since regexec takes a NUL-terminated subject it measures
   the rest of the buffer on every call, so a run costs O(n) per match.
   Each backward run is one re_search call per matching line plus a final
   one, each trying start positions down to the start of the buffer.

   Limits: the file must fit in memory (its bytes plus twice that for the
   UTF-8 copy) and its size must be representable as a regoff_t, since the
   engine reports offsets and takes lengths in that type; larger files are
   refused.  The program never sets a locale, so the engine works in the C
   locale: one byte is one character and case folding covers ASCII only.
   A NUL byte in the file ends the subject of a forward search and the
   printed line.

   Tested by tests/driver_test.cpp (black-box runs of the binary) and by
   tests/check_sample_counts.py (the built-in counts against sample.txt).  */

/* The driver's assertions are part of its checking (they also keep the
   backward loop from running forever on a misbehaving engine), so they
   stay on in optimised builds too.  */
#undef NDEBUG
#include <assert.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <iconv.h>
#include <mcheck.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "regex.h"

/* The syntax words of the backward runs: the POSIX basic preset with the
   period kept off newline and non-matching lists excluding newline, which
   is what regcomp derives for REG_NEWLINE; the second adds case folding.  */
static const reg_syntax_t backward_syntax = 0x1010386;
static const reg_syntax_t backward_syntax_icase = 0x1410386;

static_assert (backward_syntax
                 == ((RE_POSIX_BASIC_SYNTAX & ~RE_PERIOD_MATCHES_NEWLINE)
                     | RE_NONMATCHING_EXCLUDES_NEWLINE),
               "backward syntax word is the REG_NEWLINE basic syntax");
static_assert (backward_syntax_icase == (backward_syntax | RE_IGNORE_CASE),
               "case-insensitive word only adds RE_IGNORE_CASE");

/* The file's bytes (memlen of them) followed by one NUL.  */
static char *mem;
/* The file's size as fstat reported it.  */
static size_t memlen;
/* The UTF-8 copy, in a zero-filled buffer of 2 * memlen bytes.  */
static char *umem;
/* Bytes the conversion wrote into umem.  */
static size_t umemlen;
/* ISO-8859-1 to UTF-8 conversion descriptor.  */
static iconv_t cd;

/* Largest file the driver accepts: every offset into it, and its length,
   must be a non-negative regoff_t (re_search takes them as int), and the
   backward range -offset must be representable as well.  */
static const size_t max_text_len = INT32_MAX;

/* Print the line that holds the match starting at BUF[M] as match number
   COUNT; return the pointer to the byte that ends the line (newline or
   NUL) and store the line's first byte in *LINE_START.  */
static const char *
print_match_line (const char *buf, size_t m, int count,
                  const char **line_start)
{
  const char *sp = buf + m;
  while (sp > buf && sp[-1] != '\n')
    --sp;
  /* The line end is searched from the match's first byte, not its end.  */
  const char *ep = buf + m;
  while (*ep != '\0' && *ep != '\n')
    ++ep;
  printf ("match %d: \"%.*s\"\n", count, (int) (ep - sp), sp);
  *line_start = sp;
  return ep;
}

/* One forward run through the POSIX interface over BUF (BUFLEN bytes and
   a NUL).  Returns 0 when the number of matched lines equals EXPECTED.  */
static int
run_test (const char *expr, const char *buf, size_t buflen, int icase,
          int expected)
{
  regex_t re;
  regmatch_t ma[1];
  int cflags = REG_NEWLINE | (icase ? REG_ICASE : 0);
  int err = regcomp (&re, expr, cflags);
  if (err != 0)
    {
      char errbuf[200];
      regerror (err, &re, errbuf, sizeof errbuf);
      error (EXIT_FAILURE, 0, "cannot compile expression: %s", errbuf);
    }

  assert (buf[buflen] == '\0');

  size_t offset = 0;
  int count = 0;
  while (offset < buflen)
    {
      err = regexec (&re, buf + offset, 1, ma, 0);
      if (err == REG_NOMATCH)
        break;
      if (err != 0)
        {
          char errbuf2[200];
          regerror (err, &re, errbuf2, sizeof errbuf2);
          error (EXIT_FAILURE, 0, "cannot use expression: %s", errbuf2);
        }
      assert (ma[0].rm_so >= 0);
      size_t m = offset + (size_t) ma[0].rm_so;
      /* A match inside the subject never starts past its terminating NUL,
         which lies at or before buf[buflen].  */
      assert (m <= buflen);

      const char *sp;
      const char *ep = print_match_line (buf, m, ++count, &sp);
      /* Resume after the newline (or NUL) that ends the printed line.  */
      offset = (size_t) (ep - buf) + 1;
    }

  regfree (&re);
  return count != expected;
}

/* One backward run through the pattern-buffer interface over BUF (BUFLEN
   bytes and a NUL).  Returns 0 when the number of matched lines equals
   EXPECTED.  */
static int
run_test_backwards (const char *expr, const char *buf, size_t buflen,
                    int icase, int expected)
{
  re_set_syntax (icase ? backward_syntax_icase : backward_syntax);

  regex_t re;
  memset (&re, 0, sizeof re);
  re.fastmap = (char *) malloc (256);
  if (re.fastmap == NULL)
    error (EXIT_FAILURE, errno, "cannot allocate fastmap");

  const char *msg = re_compile_pattern (expr, strlen (expr), &re);
  if (msg != NULL)
    error (EXIT_FAILURE, 0, "cannot compile expression: %s", msg);

  if (re_compile_fastmap (&re) != 0)
    error (EXIT_FAILURE, 0, "couldn't compile fastmap");

  assert (buf[buflen] == '\0');
  assert (buflen <= max_text_len);

  size_t offset = buflen;
  int count = 0;
  do
    {
      int start = re_search (&re, buf, (int) buflen, (int) offset,
                             -(int) offset, NULL);
      if (start == -1)
        break;
      /* -2 is the engine's allocation or internal failure; any other
         negative value is no valid answer either.  */
      if (start < 0)
        error (EXIT_FAILURE, 0, "internal error in re_search");
      assert ((size_t) start <= offset);

      const char *sp;
      print_match_line (buf, (size_t) start, ++count, &sp);
      /* The newline that ends the previous line; after a match on the
         first line this wraps to SIZE_MAX and ends the loop.  */
      offset = (size_t) (sp - buf) - 1;
    }
  while (offset <= buflen);

  regfree (&re);
  return count != expected;
}

/* Run EXPR forwards and backwards, each case-sensitively (against
   EXPECTED) and case-insensitively (against EXPECTEDICASE); return the OR
   of the four run results.  */
static int
test_expr (const char *expr, int expected, int expectedicase)
{
  int result;

  printf ("\nTest \"%s\" with 8-bit locale\n", expr);
  result = run_test (expr, mem, memlen, 0, expected);
  printf ("\nTest \"%s\" with 8-bit locale, case insensitive\n", expr);
  result |= run_test (expr, mem, memlen, 1, expectedicase);
  printf ("\nTest \"%s\" backwards with 8-bit locale\n", expr);
  result |= run_test_backwards (expr, mem, memlen, 0, expected);
  printf ("\nTest \"%s\" backwards with 8-bit locale, case insensitive\n",
          expr);
  result |= run_test_backwards (expr, mem, memlen, 1, expectedicase);
  return result;
}

int
main (int argc, char *argv[])
{
  mtrace ();

  /* argv[1] is only read when it exists: with argc 0 the slot after the
     terminating null pointer is not part of argv.  */
  if (argc < 2 || argv[1] == NULL)
    exit (EXIT_FAILURE);

  int fd = open (argv[1], O_RDONLY);
  if (fd == -1)
    error (EXIT_FAILURE, errno, "cannot open %s", basename (argv[1]));

  struct stat st;
  if (fstat (fd, &st) != 0)
    error (EXIT_FAILURE, errno, "cannot stat %s", basename (argv[1]));
  /* A size that offsets into the text cannot express is refused before
     anything is allocated.  */
  if (st.st_size < 0 || (uintmax_t) st.st_size > max_text_len)
    error (EXIT_FAILURE, EFBIG, "cannot read entire file");
  memlen = (size_t) st.st_size;

  mem = (char *) malloc (memlen + 1);
  if (mem == NULL)
    error (EXIT_FAILURE, errno, "while allocating buffer");

  /* One read normally returns the whole file; the loop only continues
     after a partial read (Linux caps a single read just below 2 GiB) and
     stops at end of file or on an error, which leaves the count short.  */
  size_t got = 0;
  while (got < memlen)
    {
      ssize_t n = read (fd, mem + got, memlen - got);
      if (n == -1 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += (size_t) n;
    }
  if (got != memlen)
    error (EXIT_FAILURE, 0, "cannot read entire file");
  mem[memlen] = '\0';
  close (fd);

  cd = iconv_open ("UTF-8", "ISO-8859-1");
  if (cd == (iconv_t) -1)
    error (EXIT_FAILURE, errno, "cannot get conversion descriptor");

  /* Each ISO-8859-1 byte becomes at most two UTF-8 bytes.  The room given
     is one byte short of that, so the last byte stays NUL and a text made
     only of bytes 0x80-0xFF fails to convert.  An empty file still gets a
     real two-byte buffer: calloc (2, 0) may legitimately return NULL, and
     2 * 0 - 1 would wrap.  */
  size_t ucap = memlen > 0 ? memlen : 1;
  umem = (char *) calloc (2, ucap);
  if (umem == NULL)
    error (EXIT_FAILURE, errno, "while allocating buffer");

  char *inbuf = mem;
  size_t inlen = memlen;
  char *outbuf = umem;
  size_t outlen = memlen > 0 ? 2 * memlen - 1 : 0;
  iconv (cd, &inbuf, &inlen, &outbuf, &outlen);
  if (inlen != 0)
    error (EXIT_FAILURE, errno, "cannot convert buffer");
  umemlen = (size_t) (outbuf - umem);

  int result = 0;
  result |= test_expr ("[\xe4\xe1\xe0\xe2\xe9\xe8\xea\xed\xec\xee\xf1\xf6\xf3"
                       "\xf2\xf4\xfc\xfa\xf9\xfb]",
                       2, 2);
  result |= test_expr ("P.lno", 2, 3);
  result |= test_expr ("P.\\{1\\}lno", 2, 3);
  result |= test_expr ("P.*lno", 3, 44);
  result |= test_expr ("[\xe4\xe1\xe0\xe2]", 0, 0);
  result |= test_expr ("Vastrelm", 2, 2);
  result |= test_expr (".Vastrelm", 2, 2);

  free (umem);
  iconv_close (cd);
  free (mem);

  return result;
}
