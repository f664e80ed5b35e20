// Differential checks of a search strategy against the reference search.
//
// A ReferencePair compiles one pattern twice, through regcomp or through
// re_compile_pattern, and switches the second copy to the reference search
// (posre::set_reference_search: every start position in turn, with the
// fastmap, nothing else).  The first copy searches as the engine does by
// default, except that a case-folded UTF-8 literal's prefilter is ready
// from its first search (posre::set_eager_fold_forms), not only after
// megabytes of text.  Each call is made on both copies with the same arguments, and
// what each reports is turned into one string (the return value, every
// pmatch entry or register, including the entries a search must leave
// alone); the strings must be equal.  A difference is reported with
// ADD_FAILURE, naming the pattern, flags, subject, call and both results,
// and counted.
//
//   posre_test::ReferencePair pair("(a|ab)(c|bcd)", REG_EXTENDED);
//   ASSERT_TRUE(pair.ok());
//   pair.SetBudget(1);                       // the default copy only
//   pair.Regexec("abcd", 3, REG_NOTBOL);
//   pair.Buffer("abcd", {BufferCall::kSearch2, 0, 4, 2, 3, Regs::kGrowable});
//
// Subjects travel in heap copies of their exact length (plus the NUL that
// regexec without REG_STARTEND reads; the two strings of re_search_2 in
// two copies), so that AddressSanitizer reports a read beyond them.
// Rng gives the generated tests the same choices on every platform.

#ifndef POSRE_TESTS_SUPPORT_REFERENCE_PAIR_H
#define POSRE_TESTS_SUPPORT_REFERENCE_PAIR_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "regex.h"
#include "support/compiled.h"

namespace posre_test {

// Deterministic pseudo-random choices (a 64-bit linear congruential
// generator).
struct Rng {
  uint64_t x;
  uint32_t next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(x >> 33);
  }
  size_t below(size_t n) { return next() % n; }
  bool one_in(size_t n) { return below(n) == 0; }
  template <class T, size_t N>
  const T &pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

// Printable form of a byte string, as in a C string literal: \\, \", \n,
// and \xNN for the other bytes outside printable ASCII.
std::string Escaped(std::string_view s);

// The registers argument of a pattern-buffer call.
enum class Regs {
  kNone,       // a null pointer: no positions wanted
  kGrowable,   // a fresh record that the search allocates
  kFixedOne,   // the caller's arrays of one entry (REGS_CALLER_FIXED): the
               // whole match only
};

// One pattern-buffer call.
struct BufferCall {
  enum Kind { kSearch, kMatch, kSearch2, kMatch2 } kind;
  int start;
  int range = 0;  // kSearch, kSearch2
  int split = 0;  // kSearch2, kMatch2: bytes in the first string
  int stop = -1;  // kSearch2, kMatch2: -1 is the subject's length
  Regs regs = Regs::kNone;
};

// The call, for reports: "re_search_2 start 0 range 4 split 2 stop 3
// growable registers".
std::string Describe(const BufferCall &call);

// What one call reports, as a string.  Entries of pmatch beyond nmatch are
// shown too (a search must not write them); so is pmatch[0] after a
// REG_STARTEND call without a match.
std::string RegexecOutcome(const regex_t *re, std::string_view subject, size_t nmatch,
                           int eflags, regoff_t so = 0, regoff_t eo = 0);
std::string BufferOutcome(regex_t *re, std::string_view subject, const BufferCall &call);

class ReferencePair {
 public:
  // regcomp.
  ReferencePair(std::string_view pattern, int cflags);
  // re_compile_pattern, with the caller's translation table (not owned; it
  // must outlive the pair).
  ReferencePair(std::string_view pattern, Syntax syntax, const char *translate = nullptr);
  ReferencePair(const ReferencePair &) = delete;
  ReferencePair &operator=(const ReferencePair &) = delete;

  // Both copies compiled.  A pattern that compiles in one copy only is
  // reported as a difference.
  bool ok() const { return fast_.ok() && reference_.ok(); }

  regex_t *fast() { return fast_.get(); }
  regex_t *reference() { return reference_.get(); }

  // Sets the cache budget of the default copy; 0 restores the default.
  void SetBudget(size_t bytes);

  // Sets the buffer fields a pattern-buffer caller may change, on both.
  void SetBufferFields(bool not_bol, bool not_eol, bool newline_anchor, bool no_sub);

  // One call on both copies; false (and a failure reported) when they
  // disagree.
  bool Regexec(std::string_view subject, size_t nmatch, int eflags, regoff_t so = 0,
               regoff_t eo = 0);
  bool Buffer(std::string_view subject, const BufferCall &call);

  // Calls on which the copies disagreed so far.
  int differences() const { return differences_; }

 private:
  void Report(std::string_view subject, const std::string &call, const std::string &fast,
              const std::string &reference);

  std::string label_;  // the pattern and how it was compiled
  size_t budget_ = 0;
  int differences_ = 0;
  Compiled fast_;
  Compiled reference_;
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_REFERENCE_PAIR_H
