// Threads sharing compiled patterns: many threads search one compiled
// pattern at once (regexec, and the pattern-buffer searches under the
// documented rule), with results identical to one thread searching a
// pattern of its own.  Covers the DFA, REG_ICASE, registers,
// back-references, UTF-8 and REG_NEWLINE; patterns whose DFA keeps growing;
// and budgets small enough that caches are cleared in the middle of
// searches while other threads run.  Also the DFA cache budget and what
// regfree leaves behind.  The ThreadSanitizer configuration of
// scripts/test.sh runs this file.

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "posre.h"
#include "regex.h"
#include "regex_testing.h"

namespace {

// Every search result as one comparable string: the return value and the
// registers.
std::string outcome(int rc, const regmatch_t *m, size_t n) {
  std::string s = std::to_string(rc);
  if (rc == 0)
    for (size_t i = 0; i < n; ++i)
      s += " " + std::to_string(m[i].rm_so) + "," + std::to_string(m[i].rm_eo);
  return s;
}

// Deterministic subjects over an alphabet, of lengths 0 .. max_len.
std::vector<std::string> subjects(uint32_t seed, const std::string &alphabet, int count,
                                  int max_len) {
  std::vector<std::string> out;
  uint32_t x = seed;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (int i = 0; i < count; ++i) {
    std::string s;
    int len = static_cast<int>(next() % static_cast<uint32_t>(max_len + 1));
    for (int j = 0; j < len; ++j) s += alphabet[next() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

struct ThreadCase {
  const char *name;
  const char *pattern;
  int cflags;
  const char *alphabet;  // subjects are drawn from these bytes
  const char *locale;    // null: the C locale
  size_t budget;         // 0: the default
};

// The alphabets hold the bytes each pattern cares about, so that matches,
// near-misses and long runs all occur.
const ThreadCase kThreadCases[] = {
    {"growing_dfa", "(a|b)*a(a|b){9}c|[[:alpha:]]{5}z", REG_EXTENDED, "abcz", nullptr, 0},
    {"growing_dfa_tiny_budget", "(a|b)*a(a|b){9}c|[[:alpha:]]{5}z", REG_EXTENDED, "abcz",
     nullptr, 4096},
    {"icase", "x[a-f]+Y|foo(bar)?", REG_EXTENDED | REG_ICASE, "xXaBfFyYoObBrR", nullptr, 0},
    {"registers", "(a*)(b|c)+(a(b)?)*", REG_EXTENDED, "abc", nullptr, 0},
    {"registers_tiny_budget", "(a*)(b|c)+(a(b)?)*", REG_EXTENDED, "abc", nullptr, 2048},
    {"backrefs", "\\(a*\\)b\\1\\(c\\)*\\2", 0, "abc", nullptr, 0},
    {"backrefs_tiny_budget", "\\(a*\\)b\\1\\(c\\)*\\2", 0, "abc", nullptr, 1024},
    {"newline", "^a.*b$|^c", REG_EXTENDED | REG_NEWLINE, "abc\n", nullptr, 0},
    {"word_bounds", "\\<ab*\\>|b\\>", 0, "ab ", nullptr, 0},
    {"utf8", "[[:alpha:]]\xc3\xa9.|\xe2\x82\xac+", REG_EXTENDED, "a\xc3\xa9\xe2\x82\xac", "C.UTF-8",
     0},
    {"utf8_icase_tiny_budget", "(\xc3\xa9|b)*\xc3\xa9(.){3}c", REG_EXTENDED | REG_ICASE,
     "bc\xc3\xa9\xc3\x89", "C.UTF-8", 4096},
};

class LocaleScope {
 public:
  explicit LocaleScope(const char *name) {
    if (name == nullptr) return;
    saved_ = setlocale(LC_ALL, nullptr);
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() {
    if (!saved_.empty()) setlocale(LC_ALL, saved_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = true;
};

class SharedPatternTest : public ::testing::TestWithParam<ThreadCase> {};

// Eight threads search one freshly compiled pattern (its DFA grows while
// they run), each over every subject in its own order, and each result
// equals the one a single thread gets from a pattern of its own.
TEST_P(SharedPatternTest, EightThreadsAgreeWithOneThread) {
  const ThreadCase &c = GetParam();
  LocaleScope locale(c.locale);
  if (!locale.ok()) GTEST_SKIP() << "locale " << c.locale << " unavailable";

  // Multi-byte alphabets are split into whole characters by the subject
  // generator only roughly; partial characters are fine subjects too.
  const std::vector<std::string> subj = subjects(12345u, c.alphabet, 307, 80);
  constexpr size_t kRegs = 6;

  std::vector<std::string> expected;
  {
    regex_t own;
    ASSERT_EQ(regcomp(&own, c.pattern, c.cflags), 0);
    for (const std::string &s : subj) {
      regmatch_t m[kRegs];
      int rc = regexec(&own, s.c_str(), kRegs, m, 0);
      expected.push_back(outcome(rc, m, kRegs));
    }
    regfree(&own);
  }

  regex_t shared;
  ASSERT_EQ(regcomp(&shared, c.pattern, c.cflags), 0);
  if (c.budget != 0) {
    ASSERT_EQ(posre_set_cache_budget(&shared, c.budget), 0);
  }

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(subj.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the subjects with its own stride, so that
      // different threads create different states at the same time; odd
      // threads ask for no registers, which takes the path without a log.
      const size_t n = subj.size();
      for (size_t k = 0; k < n; ++k) {
        size_t i = (k * (2 * t + 1) + t * 37) % n;
        regmatch_t m[kRegs];
        int rc = regexec(&shared, subj[i].c_str(), kRegs, m, 0);
        got[t][i] = outcome(rc, m, kRegs);
        if (t % 2) {
          int rc0 = regexec(&shared, subj[i].c_str(), 0, nullptr, 0);
          if (rc0 != rc) got[t][i] += " (without registers: " + std::to_string(rc0) + ")";
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();

  for (int t = 0; t < kThreads; ++t)
    for (size_t i = 0; i < subj.size(); ++i)
      ASSERT_EQ(got[t][i], expected[i]) << "thread " << t << " subject \"" << subj[i] << "\"";

  struct posre_cache_stats stats;
  ASSERT_EQ(posre_cache_stats(&shared, &stats), 0);
  if (c.budget != 0) {
    EXPECT_GT(stats.resets, 0u) << "the tiny budget never cleared a cache";
  }
  regfree(&shared);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedPatternTest, ::testing::ValuesIn(kThreadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Threads that each search several shared patterns in turn: nothing a
// search of one pattern does may disturb another pattern's searches.
TEST(ThreadTest, ThreadsInterleavePatterns) {
  const char *patterns[] = {"a(b|c)*d", "[0-9]+x", "(ab|a)(bc|c)", "x*y*z*$"};
  constexpr int kPatterns = 4;
  regex_t shared[kPatterns];
  for (int p = 0; p < kPatterns; ++p) ASSERT_EQ(regcomp(&shared[p], patterns[p], REG_EXTENDED), 0);
  const std::vector<std::string> subj = subjects(777u, "abcdxyz019", 200, 40);

  std::vector<std::string> expected;
  for (int p = 0; p < kPatterns; ++p) {
    regex_t own;
    ASSERT_EQ(regcomp(&own, patterns[p], REG_EXTENDED), 0);
    for (const std::string &s : subj) {
      regmatch_t m[3];
      expected.push_back(outcome(regexec(&own, s.c_str(), 3, m, 0), m, 3));
    }
    regfree(&own);
  }

  constexpr int kThreads = 6;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < subj.size(); ++i) {
        int p = static_cast<int>((i + t) % kPatterns);
        regmatch_t m[3];
        std::string o = outcome(regexec(&shared[p], subj[i].c_str(), 3, m, 0), m, 3);
        if (o != expected[p * subj.size() + i]) ++mismatches[t];
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  for (regex_t &r : shared) regfree(&r);
}

// The first searches of freshly compiled patterns, made by many threads
// released at the same moment: they race to set up the pattern's pool of
// idle caches, and every one of them must get the answer a single thread
// gets (and, under the sanitizers, nothing may leak or race).
TEST(ThreadTest, FirstSearchesOfAFreshPatternRace) {
  const char *const pattern = "(user|host)[0-9]+[a-z]+ing [0-9]{2,4}";
  const char *const subjects_[] = {"user42testing 123", "host7 testing 12", "xhost1aing 9999"};
  std::vector<std::string> expected;
  {
    regex_t own;
    ASSERT_EQ(regcomp(&own, pattern, REG_EXTENDED), 0);
    for (const char *s : subjects_) {
      regmatch_t m[2];
      expected.push_back(outcome(regexec(&own, s, 2, m, 0), m, 2));
    }
    regfree(&own);
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    regex_t fresh;
    ASSERT_EQ(regcomp(&fresh, pattern, REG_EXTENDED), 0);
    std::atomic<int> waiting{kThreads};
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        for (size_t k = 0; k < expected.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(t)) % expected.size();
          regmatch_t m[2];
          if (outcome(regexec(&fresh, subjects_[i], 2, m, 0), m, 2) != expected[i])
            ++mismatches[t];
        }
      });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(mismatches[t], 0) << "round " << round << " thread " << t;
    regfree(&fresh);
  }
}

// The pattern-buffer searches share one buffer under the documented rule:
// the fastmap compiled first, and per-thread registers with
// REGS_CALLER_FIXED.  Forward and backward searches, re_match and
// re_search_2.
TEST(ThreadTest, PatternBufferSearchesShareACompiledBuffer) {
  reg_syntax_t saved = re_set_syntax(RE_POSIX_EXTENDED_SYNTAX);
  re_pattern_buffer buf;
  memset(&buf, 0, sizeof buf);
  buf.fastmap = static_cast<char *>(malloc(256));
  ASSERT_EQ(re_compile_pattern("(a|b)*a(a|b){4}c", 16, &buf), nullptr);
  re_set_syntax(saved);
  ASSERT_EQ(re_compile_fastmap(&buf), 0);
  buf.regs_allocated = REGS_CALLER_FIXED;

  const std::vector<std::string> subj = subjects(99u, "abc", 200, 60);
  auto run = [&](const std::string &s, re_registers *regs) {
    const int len = static_cast<int>(s.size());
    regs->start[1] = regs->end[1] = -2;  // a failed search leaves them alone
    std::string o = std::to_string(re_search(&buf, s.data(), len, 0, len, regs));
    o += " " + std::to_string(regs->start[1]) + "," + std::to_string(regs->end[1]);
    o += " " + std::to_string(re_search(&buf, s.data(), len, len, -len, nullptr));
    o += " " + std::to_string(re_match(&buf, s.data(), len, 0, nullptr));
    const int half = len / 2;
    o += " " + std::to_string(re_search_2(&buf, s.data(), half, s.data() + half, len - half, 0,
                                          len, nullptr, len));
    return o;
  };
  std::vector<std::string> expected;
  {
    regoff_t starts[2], ends[2];
    re_registers regs = {2, starts, ends};
    for (const std::string &s : subj) expected.push_back(run(s, &regs));
  }

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      regoff_t starts[2], ends[2];
      re_registers regs = {2, starts, ends};
      for (size_t i = 0; i < subj.size(); ++i) {
        size_t k = (i * 7 + t) % subj.size();
        if (run(subj[k], &regs) != expected[k]) ++mismatches[t];
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(buf.regs_allocated, unsigned(REGS_CALLER_FIXED));
  regfree(&buf);
}

// A pattern whose DFA would grow without bound stays within its budget
// (plus the states of one step), and answers as an unbounded one does.
TEST(CacheBudgetTest, GrowingDfaStaysWithinTheBudget) {
  std::string text;
  uint32_t x = 42;
  for (int i = 0; i < 64 * 1024; ++i) {
    x = x * 1664525u + 1013904223u;
    text += (i % 64 == 63) ? '\n' : ((x >> 16) & 1 ? 'a' : 'b');
  }
  regex_t small, large;
  ASSERT_EQ(regcomp(&small, "(a|b)*a(a|b){12}c", REG_EXTENDED), 0);
  ASSERT_EQ(regcomp(&large, "(a|b)*a(a|b){12}c", REG_EXTENDED), 0);
  const size_t budget = 256 * 1024;
  ASSERT_EQ(posre_set_cache_budget(&small, budget), 0);
  ASSERT_EQ(posre_set_cache_budget(&large, size_t(1) << 40), 0);

  // Lines of the text, each searched on its own as a line loop would.
  size_t peak = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    regmatch_t m1[1], m2[1];
    int r1 = regexec(&small, line.c_str(), 1, m1, 0);
    int r2 = regexec(&large, line.c_str(), 1, m2, 0);
    ASSERT_EQ(outcome(r1, m1, 1), outcome(r2, m2, 1)) << line;
    struct posre_cache_stats st;
    ASSERT_EQ(posre_cache_stats(&small, &st), 0);
    if (st.bytes > peak) peak = st.bytes;
    pos = end + 1;
  }
  // The whole text at once, from every start position: one search, so
  // more than one reset means caches were cleared in the middle of it.
  struct posre_cache_stats before;
  ASSERT_EQ(posre_cache_stats(&small, &before), 0);
  EXPECT_EQ(regexec(&small, text.c_str(), 0, nullptr, 0), regexec(&large, text.c_str(), 0, nullptr, 0));
  struct posre_cache_stats after;
  ASSERT_EQ(posre_cache_stats(&small, &after), 0);
  EXPECT_GE(after.resets - before.resets, 2u) << "no cache was cleared during the search";

  struct posre_cache_stats st_small, st_large;
  ASSERT_EQ(posre_cache_stats(&small, &st_small), 0);
  ASSERT_EQ(posre_cache_stats(&large, &st_large), 0);
  EXPECT_EQ(st_small.budget, budget);
  EXPECT_GT(st_small.resets, 0u);
  EXPECT_EQ(st_large.resets, 0u);
  EXPECT_GT(st_large.bytes, budget) << "the pattern does not grow enough to test the budget";
  // One step may add up to three states per byte group and a table before
  // the cache is cleared.
  EXPECT_LE(peak, budget + 64 * 1024);
  regfree(&small);
  regfree(&large);
}

// A search that runs out of memory while it clears or refills its cache
// leaves nothing broken behind: every later search answers as before.
// Budgets just above the empty cache make clears frequent.
TEST(CacheBudgetTest, FailedClearsLeaveLaterSearchesIntact) {
  const char *subject = "xxxxxxxxaab xxxaab ab";
  for (size_t budget : {size_t(128), size_t(2048)}) {
    for (int nmatch : {0, 2}) {
      regex_t re;
      ASSERT_EQ(regcomp(&re, "(a+)b", REG_EXTENDED), 0);
      regmatch_t expected[2];
      ASSERT_EQ(regexec(&re, subject, 2, expected, 0), 0);
      ASSERT_EQ(posre_set_cache_budget(&re, budget), 0);
      for (long k = 0;; ++k) {
        SCOPED_TRACE(testing::Message() << "budget " << budget << " nmatch " << nmatch
                                        << " failing allocation " << k);
        regmatch_t m[2];
        posre_testing_fail_alloc(k);
        const int rc = regexec(&re, subject, static_cast<size_t>(nmatch), m, 0);
        const bool delivered = posre_testing_alloc_failed() != 0;
        posre_testing_fail_alloc(-1);
        if (!delivered) {
          EXPECT_EQ(rc, 0);
          break;
        }
        // Twice: the first search after the failure may take the damaged
        // cache, if any was pooled.
        for (int again = 0; again < 2; ++again) {
          ASSERT_EQ(regexec(&re, subject, 2, m, 0), 0);
          EXPECT_EQ(m[0].rm_so, expected[0].rm_so);
          EXPECT_EQ(m[1].rm_eo, expected[1].rm_eo);
        }
      }
      regfree(&re);
    }
  }
}

TEST(CacheBudgetTest, DefaultBudgetAndUncompiledRecords) {
  regex_t re;
  ASSERT_EQ(regcomp(&re, "a+b", REG_EXTENDED), 0);
  struct posre_cache_stats st;
  ASSERT_EQ(posre_cache_stats(&re, &st), 0);
  EXPECT_EQ(st.budget, POSRE_CACHE_BUDGET_DEFAULT);
  EXPECT_EQ(st.resets, 0u);
  regfree(&re);
  EXPECT_EQ(posre_cache_stats(&re, &st), REG_BADPAT);
  EXPECT_EQ(posre_set_cache_budget(&re, 1024), REG_BADPAT);
}

// regfree leaves nothing to free twice, and a record that the caller
// equips again compiles again.
TEST(RegfreeTest, LeavesTheRecordSafeToFreeAndReuse) {
  regex_t re;
  ASSERT_EQ(regcomp(&re, "a(b)c", REG_EXTENDED), 0);
  regfree(&re);
  EXPECT_EQ(re.buffer, nullptr);
  EXPECT_EQ(re.fastmap, nullptr);
  EXPECT_EQ(re.allocated, 0u);
  regfree(&re);  // nothing left to free
  EXPECT_EQ(regexec(&re, "abc", 0, nullptr, 0), REG_NOMATCH);

  // The pattern-buffer caller equips the record again (its own fastmap)
  // and compiles into it; after regfree, freeing its fastmap pointer from
  // the record is harmless.
  reg_syntax_t saved = re_set_syntax(RE_POSIX_EXTENDED_SYNTAX);
  re_pattern_buffer buf;
  memset(&buf, 0, sizeof buf);
  buf.fastmap = static_cast<char *>(malloc(256));
  ASSERT_EQ(re_compile_pattern("x+y", 3, &buf), nullptr);
  regfree(&buf);
  free(buf.fastmap);  // null now: no double free
  buf.fastmap = static_cast<char *>(malloc(256));
  ASSERT_EQ(re_compile_pattern("(x)+z", 5, &buf), nullptr);
  re_set_syntax(saved);
  EXPECT_EQ(re_search(&buf, "axxz", 4, 0, 4, nullptr), 1);
  regfree(&buf);
  regfree(&buf);
}

}  // namespace
