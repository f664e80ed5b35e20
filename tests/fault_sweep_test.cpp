// One allocation-failure sweep over the whole life of a pattern.
//
// Each corpus entry (a pattern, its flags and a subject, together touching
// every construct of the engine) runs one scenario per interface from
// compile to free:
//
//   POSIX          regcomp; regexec with ten registers; regexec with one
//                  register and REG_NOTBOL; regfree.
//   pattern buffer re_compile_pattern (caller fastmap, optional translation
//                  table); re_compile_fastmap; re_search forward with fresh
//                  register arrays; re_search backward into caller arrays
//                  of one entry that must grow; re_search_2 over the
//                  subject split in two, with fresh arrays; regfree.
//
// The scenario first runs undisturbed, counting its allocations; then for
// every k the k-th allocation fails.  The step that meets the failure must
// return its interface's failure value (REG_ESPACE or "Memory exhausted"
// from a compile, which ends the scenario; REG_ESPACE from regexec; -2
// from the pattern-buffer calls) and every later step must give exactly
// its undisturbed result, so a failure leaves no damaged state behind.
// Leaks are caught by LeakSanitizer in the sanitised build.  The per-area
// sweeps (compile_alloc, search_alloc, bkref_alloc) reach
// some rarer paths in isolation.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "regex.h"
#include "support/alloc_sweep.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/spans.h"
#include "support/translation.h"

namespace {

using posre_test::AllocSite;
using posre_test::Compiled;
using posre_test::Registers;

struct Entry {
  bool utf8;
  int cflags;
  std::string pattern;
  std::string subject;
  bool translate = false;  // pattern-buffer side: lower-casing table
};

// What one step returned, as text, and whether the armed failure was
// delivered during it.
struct Step {
  std::string result;
  bool failed_here;
};

enum class Expect { kCompile, kRegexec, kSearch };

// Runs the steps of one scenario, noting for each whether the armed
// allocation failed inside it.
class Recorder {
 public:
  template <class F>
  const Step &Run(Expect kind, F step) {
    const bool before = posre_testing_alloc_failed() != 0;
    std::string result = step();
    steps_.push_back(Step{result, !before && posre_testing_alloc_failed() != 0});
    kinds_.push_back(kind);
    return steps_.back();
  }
  const std::vector<Step> &steps() const { return steps_; }
  const std::vector<Expect> &kinds() const { return kinds_; }

 private:
  std::vector<Step> steps_;
  std::vector<Expect> kinds_;
};

// A regexec result: its code, and the registers after a match.
std::string Result(int rv, const regmatch_t *m, size_t n) {
  std::string s = std::to_string(rv);
  if (rv == 0) s += " " + posre_test::ShowSpans(m, n);
  return s;
}

// A pattern-buffer search result: the return value, and every register
// after a match.
std::string Result(int rv, const Registers &regs) {
  std::string s = std::to_string(rv);
  if (rv >= 0) s += " " + posre_test::ShowSpans(posre_test::SpansOf(regs.r, regs.r.num_regs));
  return s;
}

void Posix(const Entry &e, Recorder *rec) {
  std::optional<Compiled> re;
  const Step &compiled = rec->Run(Expect::kCompile, [&] {
    re.emplace(e.pattern, e.cflags);
    return std::to_string(re->code());
  });
  if (compiled.result != "0") return;
  rec->Run(Expect::kRegexec, [&] {
    regmatch_t m[10];
    for (auto &x : m) x = regmatch_t{-7, -7};
    return Result(regexec(re->get(), e.subject.c_str(), 10, m, 0), m, 10);
  });
  rec->Run(Expect::kRegexec, [&] {
    regmatch_t m[1] = {{-7, -7}};
    return Result(regexec(re->get(), e.subject.c_str(), 1, m, REG_NOTBOL), m, 1);
  });
}

const posre_test::Translation kLowercase = posre_test::Translation::Lowercase();

void PatternBuffer(const Entry &e, Recorder *rec) {
  std::optional<Compiled> buf;
  const int len = static_cast<int>(e.subject.size());
  const char *s = e.subject.data();
  const Step &compiled = rec->Run(Expect::kCompile, [&] {
    buf.emplace(e.pattern, posre_test::SyntaxForCflags(e.cflags),
                e.translate ? kLowercase.get() : nullptr);
    return std::string(buf->ok() ? "ok" : buf->message());
  });
  if (compiled.result != "ok") return;
  regex_t *pb = buf->get();
  rec->Run(Expect::kSearch, [&] { return std::to_string(re_compile_fastmap(pb)); });
  rec->Run(Expect::kSearch, [&] {
    Registers regs;
    pb->regs_allocated = REGS_NONE;
    return Result(re_search(pb, s, len, 0, len, &regs.r), regs);
  });
  rec->Run(Expect::kSearch, [&] {
    Registers regs;
    re_set_registers(pb, &regs.r, 1, static_cast<regoff_t *>(malloc(sizeof(regoff_t))),
                     static_cast<regoff_t *>(malloc(sizeof(regoff_t))));
    return Result(re_search(pb, s, len, len, -len, &regs.r), regs);
  });
  rec->Run(Expect::kSearch, [&] {
    Registers regs;
    pb->regs_allocated = REGS_NONE;
    const int half = len / 2;
    return Result(re_search_2(pb, s, half, s + half, len - half, 0, len, &regs.r, len), regs);
  });
}

bool IsFailureValue(Expect kind, const std::string &result) {
  switch (kind) {
    case Expect::kCompile:
      return result == std::to_string(REG_ESPACE) || result == "Memory exhausted";
    case Expect::kRegexec:
      return result == std::to_string(REG_ESPACE);
    case Expect::kSearch:
      return result == "-2";
  }
  return false;
}

// Runs `scenario` undisturbed, then with each allocation failing in turn.
template <class F>
void Sweep(F scenario) {
  Recorder base;
  AllocSite undisturbed(-1);
  undisturbed.Run([&] { scenario(&base); });
  const long total = undisturbed.count();
  ASSERT_FALSE(undisturbed.delivered());
  ASSERT_GT(total, 0);
  const long points = posre_test::SweepAllocations([&](AllocSite &site) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << site.k() << " of " << total);
    Recorder rec;
    site.Run([&] { scenario(&rec); });
    if (!site.delivered()) return;
    ASSERT_LE(rec.steps().size(), base.steps().size());
    bool met = false;
    for (size_t i = 0; i < rec.steps().size(); ++i) {
      const Step &step = rec.steps()[i];
      if (step.failed_here) {
        met = true;
        EXPECT_TRUE(IsFailureValue(rec.kinds()[i], step.result))
            << "step " << i << " returned " << step.result;
        // A failed compile ends the scenario.
        if (rec.kinds()[i] == Expect::kCompile) {
          EXPECT_EQ(i + 1, rec.steps().size());
        }
      } else {
        EXPECT_EQ(step.result, base.steps()[i].result) << "step " << i;
      }
    }
    EXPECT_TRUE(met) << "the failure fell outside every step";
  }, total + 1000);
  EXPECT_EQ(points, total) << "the allocation count changed from run to run";
}

class FaultSweep : public ::testing::TestWithParam<Entry> {
 protected:
  void SetUp() override {
    if (!GetParam().utf8) return;
    locale_.emplace("C.UTF-8");
    if (!locale_->ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  }
  std::optional<posre_test::ScopedLocale> locale_;
};
TEST_P(FaultSweep, Posix) {
  Sweep([&](Recorder *rec) { Posix(GetParam(), rec); });
}

TEST_P(FaultSweep, PatternBuffer) {
  Sweep([&](Recorder *rec) { PatternBuffer(GetParam(), rec); });
}

void PrintTo(const Entry &e, std::ostream *os) {
  *os << "/" << e.pattern << "/ cflags " << e.cflags << (e.utf8 ? " C.UTF-8" : "")
      << (e.translate ? " translated" : "");
}

const int E = REG_EXTENDED;
const std::string kLong = std::string(300, 'x') + "Hello, World" + std::string(300, 'y');

INSTANTIATE_TEST_SUITE_P(
    Corpus, FaultSweep,
    ::testing::Values(
        // Literals, brackets, repetition, alternation, groups.
        Entry{false, 0, "a[bc]*d", "xxabcbcdyy"},
        Entry{false, E, "(a|ab)(c|bcd)(d*)", "xabcd"},
        Entry{false, E, "x{2,3}y?z+|q", "axxxyzzq"},
        Entry{false, E, "[[:alpha:]_][[:alnum:]_]*[^[:space:]]", "  id_42 "},
        Entry{false, E, "[[.-.][=a=]b-d]+", "x-abd-"},
        // Anchors and word operators.
        Entry{false, E | REG_NEWLINE, "^(foo|bar)$", "x\nbar\ny"},
        Entry{false, E, "\\<\\w+\\>\\W+\\s*\\S\\B.", "  hello, world"},
        Entry{false, E, "\\`a|b\\'|\\bc", "xc ab"},
        // Nested loops, back-references, many groups, no sub-matches.
        Entry{false, E, "((a*)*|b)+c", "aabac"},
        Entry{false, 0, "\\(a*\\)\\{2,3\\}b\\1", "xaabaa"},
        Entry{false, E, "(a|b)*(a*)\\2\\1", "abaaab"},
        Entry{false, E, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)",
              "abcdefghijklmnopqr"},
        Entry{false, E | REG_NOSUB, "(a)b|c", "xab"},
        // Case folding and translation over a subject long enough to
        // extend the buffers.
        Entry{false, REG_ICASE, "hello, world", kLong},
        Entry{false, E, "hello, (world)", kLong, true},
        Entry{false, E, "[a-z]+$", "no match here!"},
        // Multi-byte characters.
        Entry{true, E, "a.c", "xxa\xc3\xa9" "c"},
        Entry{true, E, "[[:alpha:]\xc3\xa9]+", "1\xc3\xa9t\xc3\xa9!"},
        Entry{true, E, "[\xc3\xa0-\xc3\xbc]+\\b", "x\xc3\xa9\xc3\xa8 y"},
        Entry{true, E | REG_ICASE, "(\xc3\x89)+\\1", "xx\xc3\xa9\xc3\x89\xc3\xa9"},
        Entry{true, E | REG_ICASE, "(s)+a", "\xc5\xbf\xc5\xbf" "a"}));

}  // namespace
