/* Smallest useful posre client: compile one extended expression with a
   group, search a string, print the whole match and the group, free the
   pattern.  Exit status 0 when the offsets are the expected ones.  Built
   by the consumer_* CTest tests through add_subdirectory, find_package
   and pkg-config, against the static and the shared library; it calls the
   standard names, which regex.h maps to posre's link names.  */

#include "regex.h"

#include <stdio.h>

int main(void)
{
  regex_t re;
  regmatch_t m[2];
  char msg[100];
  int rc = regcomp(&re, "w(or)ld", REG_EXTENDED);
  if (rc != 0)
    {
      regerror(rc, &re, msg, sizeof msg);
      fprintf(stderr, "regcomp: %s\n", msg);
      return 1;
    }
  rc = regexec(&re, "hello world", 2, m, 0);
  regfree(&re);
  if (rc != 0)
    {
      fprintf(stderr, "regexec: no match\n");
      return 1;
    }
  printf("match %d-%d, group %d-%d\n", (int) m[0].rm_so, (int) m[0].rm_eo,
         (int) m[1].rm_so, (int) m[1].rm_eo);
  return !(m[0].rm_so == 6 && m[0].rm_eo == 11 && m[1].rm_so == 7
           && m[1].rm_eo == 9);
}
