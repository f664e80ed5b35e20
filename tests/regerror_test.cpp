// Tests of regerror, the message table behind it, and re_set_syntax: every
// message's exact text, reachable through the table and NUL-terminated,
// the returned size, truncation at every buffer size that matters, and the
// message for codes outside the table.  Where the messages lie in the table
// is the table's own business.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "regex.h"

namespace {

struct Message {
  int code;
  const char *text;
};

const Message kMessages[] = {
    {REG_NOERROR, "Success"},
    {REG_NOMATCH, "No match"},
    {REG_BADPAT, "Invalid regular expression"},
    {REG_ECOLLATE, "Invalid collation character"},
    {REG_ECTYPE, "Invalid character class name"},
    {REG_EESCAPE, "Trailing backslash"},
    {REG_ESUBREG, "Invalid back reference"},
    {REG_EBRACK, "Unmatched [ or [^"},
    {REG_EPAREN, "Unmatched ( or \\("},
    {REG_EBRACE, "Unmatched \\{"},
    {REG_BADBR, "Invalid content of \\{\\}"},
    {REG_ERANGE, "Invalid range end"},
    {REG_ESPACE, "Memory exhausted"},
    {REG_BADRPT, "Invalid preceding regular expression"},
    {REG_EEND, "Premature end of regular expression"},
    {REG_ESIZE, "Regular expression too big"},
    {REG_ERPAREN, "Unmatched ) or \\)"},
};

// Every code's entry of the table is its message, NUL-terminated, and
// regerror reports that message's size; no two codes share a message.
TEST(RegerrorTest, EveryMessageIsReachableAndNulTerminated) {
  std::set<std::string> seen;
  for (const Message &m : kMessages) {
    SCOPED_TRACE(m.code);
    const char *entry = __re_error_msgid + __re_error_msgid_idx[m.code];
    const size_t size = strlen(m.text) + 1;
    EXPECT_EQ(memcmp(entry, m.text, size), 0) << entry;  // the text and its NUL
    EXPECT_EQ(regerror(m.code, nullptr, nullptr, 0), size);
    EXPECT_TRUE(seen.insert(entry).second);
  }
}

TEST(RegerrorTest, WholeMessageAndSize) {
  for (const Message &m : kMessages) {
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    size_t size = strlen(m.text) + 1;
    EXPECT_EQ(regerror(m.code, nullptr, buf, sizeof(buf)), size);
    EXPECT_STREQ(buf, m.text);
    EXPECT_EQ(buf[size], 'x');  // nothing written after the NUL
  }
}

TEST(RegerrorTest, TruncatesAndAlwaysReturnsTheFullSize) {
  struct Case {
    int code;
    size_t buf_size;
    const char *expected;  // null: nothing written
    size_t result;
  } cases[] = {
      {0, 8, "Success", 8},           {0, 9, "Success", 8},
      {0, 7, "Succes", 8},            {16, 5, "Unma", 18},
      {16, 1, "", 18},                {16, 18, "Unmatched ) or \\)", 18},
      {16, 17, "Unmatched ) or \\", 18}, {12, 0, nullptr, 17},
  };
  for (const Case &c : cases) {
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(regerror(c.code, nullptr, buf, c.buf_size), c.result);
    if (c.expected == nullptr) {
      EXPECT_EQ(buf[0], 'x');
    } else {
      EXPECT_STREQ(buf, c.expected);
      EXPECT_EQ(buf[c.buf_size], 'x');
    }
  }
  EXPECT_EQ(regerror(REG_ESPACE, nullptr, nullptr, 0), 17u);
}

// REG_ERPAREN reaches callers of the pattern-buffer interface only:
// regcomp reports an unmatched closing parenthesis as REG_EPAREN, and the
// extended preset reads it as an ordinary character.
TEST(RegerrorTest, UnmatchedCloseParenthesisAtEachInterface) {
  struct Case {
    int cflags;
    const char *pattern;
    int code;
    const char *message;
  } cases[] = {
      {0, "\\)", REG_EPAREN, "Unmatched ( or \\("},
      {0, "a\\)", REG_EPAREN, "Unmatched ( or \\("},
      {REG_EXTENDED, ")", REG_NOERROR, "Success"},
      {REG_EXTENDED, "a)", REG_NOERROR, "Success"},
  };
  for (const Case &c : cases) {
    regex_t re;
    int code = regcomp(&re, c.pattern, c.cflags);
    EXPECT_EQ(code, c.code) << c.pattern;
    char buf[64];
    regerror(code, &re, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.message) << c.pattern;
    if (code == REG_NOERROR) {
      regmatch_t m;
      EXPECT_EQ(regexec(&re, "xa)", 1, &m, 0), 0) << c.pattern;
      EXPECT_EQ(m.rm_eo, 3) << c.pattern;
      regfree(&re);
    }
  }

  reg_syntax_t saved = re_set_syntax(RE_POSIX_BASIC_SYNTAX);
  re_pattern_buffer buf;
  memset(&buf, 0, sizeof(buf));
  const char *msg = re_compile_pattern("\\)", 2, &buf);
  re_set_syntax(saved);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "Unmatched ) or \\)");
  EXPECT_EQ(msg, __re_error_msgid + __re_error_msgid_idx[REG_ERPAREN]);
  regfree(&buf);
}

// A code no function returns is answered like any other, truncation and
// size included; it never stops the program.
TEST(RegerrorTest, CodesOutsideTheTableGetUnknownError) {
  for (int code : {17, -1, 1000, INT_MAX, INT_MIN}) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(regerror(code, nullptr, buf, sizeof buf), sizeof "Unknown error") << code;
    EXPECT_STREQ(buf, "Unknown error") << code;
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(regerror(code, nullptr, small, sizeof small), sizeof "Unknown error") << code;
    EXPECT_STREQ(small, "Unk") << code;
    EXPECT_EQ(regerror(code, nullptr, nullptr, 0), sizeof "Unknown error") << code;
  }
}

// Re-executes the test binary so that the child sees the word as the
// program starts.
TEST(ReSetSyntaxDeathTest, StartsAtZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        reg_syntax_t first = re_set_syntax(5);
        exit(first == 0 && re_syntax_options == 5 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReSetSyntaxTest, ReturnsThePreviousWord) {
  reg_syntax_t saved = re_set_syntax(0);
  EXPECT_EQ(re_set_syntax(RE_POSIX_EXTENDED_SYNTAX), 0u);
  EXPECT_EQ(re_syntax_options, (reg_syntax_t)RE_POSIX_EXTENDED_SYNTAX);
  EXPECT_EQ(re_set_syntax(0x1410386), (reg_syntax_t)RE_POSIX_EXTENDED_SYNTAX);
  EXPECT_EQ(re_syntax_options, 0x1410386u);
  re_set_syntax(saved);
}

}  // namespace
