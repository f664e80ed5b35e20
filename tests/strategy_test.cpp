// The default search against the reference search (set_reference_search:
// every start position in turn) on general patterns: whatever strategy
// the default search uses to find the leftmost-longest match, it must give
// the reference's answers, bit for bit, through every call shape.
//
// Patterns: a hand-picked table that stresses leftmost-longest choices
// (a later start with a longer match, alternatives of different lengths,
// empty matches), line, word and buffer anchors, newlines under `.` and
// negated brackets, intervals, nested stars, matches that run to the end
// of the subject, case folding, translation tables and back-references;
// and patterns from a small random grammar over subjects of the same few
// letters, `_`, space, newline and a byte above 0x7f.  Calls: regexec with
// nmatch 0, 1 and re_nsub + 1 under REG_NOTBOL / REG_NOTEOL and over
// REG_STARTEND windows; re_search forwards from several starts with full,
// partial and overlong ranges, backwards, with no registers, growable
// ones and one caller-fixed register; re_search_2 at every split, to the
// end and to a stop before it; re_match and re_match_2; the buffer fields
// not_bol, not_eol, newline_anchor and no_sub.  The default copy searches
// under the default cache budget, one byte and 2 KiB, so that its caches
// are cleared in the middle of searches.  In the C locale and in C.UTF-8.
// In C.UTF-8 also rows, long subjects and a wider generator over
// characters of one to six bytes, case pairs whose cases differ in length,
// word contexts beside non-ASCII letters and non-letters, non-ASCII
// brackets, translation tables over multi-byte text, and text that is not
// UTF-8 (overlong forms, surrogates, leads cut short, lone continuation
// bytes, a subject that ends inside a character).

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nfa/nfa.h"
#include "posre.h"
#include "prefilter/prefilter.h"
#include "regex.h"
#include "scan/scan.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/reference_pair.h"
#include "support/translation.h"

namespace {

using posre_test::BufferCall;
using posre_test::Compiled;
using posre_test::ReferencePair;
using posre_test::Regs;
using posre_test::Rng;
using posre_test::ScopedLocale;
using posre_test::Syntax;
using posre_test::SyntaxForCflags;
using posre_test::Translation;

// UTF-8 encodings of the characters of the UTF-8 rows and generators,
// with their code points.  In C.UTF-8: e acute, zhe, the CJK character,
// dotless i, long s, the Kelvin sign and turned a are letters (word
// characters); the euro sign, the emoji and the five- and six-byte forms
// are not; the ideographic space is a space.  Upper cases of another
// length: dotless i -> I, long s -> S, turned a -> U+2C6F; the Kelvin
// sign is its own upper case, and k's is K.
#define E_ACUTE "\xc3\xa9"           // U+00E9
#define E_ACUTE_UP "\xc3\x89"        // U+00C9
#define ZHE "\xd0\xb6"               // U+0436
#define ZHE_UP "\xd0\x96"            // U+0416
#define CYR_A "\xd0\xb0"             // U+0430
#define CYR_YA "\xd1\x8f"            // U+044F
#define CYR_YA_UP "\xd0\xaf"         // U+042F
#define ZHONG "\xe4\xb8\xad"         // U+4E2D
#define WEN "\xe6\x96\x87"           // U+6587
#define EURO "\xe2\x82\xac"          // U+20AC
#define GRIN "\xf0\x9f\x98\x80"      // U+1F600
#define DOTLESS_I "\xc4\xb1"         // U+0131
#define DOTTED_I_UP "\xc4\xb0"       // U+0130
#define LONG_S "\xc5\xbf"            // U+017F
#define KELVIN "\xe2\x84\xaa"        // U+212A
#define TURNED_A "\xc9\x90"          // U+0250
#define TURNED_A_UP "\xe2\xb1\xaf"   // U+2C6F
#define SHARP_S "\xc3\x9f"           // U+00DF
#define SHARP_S_UP "\xe1\xba\x9e"    // U+1E9E
#define MICRO "\xc2\xb5"             // U+00B5, upper case U+039C
#define MU_UP "\xce\x9c"             // U+039C
#define ARABIC_3 "\xd9\xa3"          // U+0663, a digit
#define IDEO_SPACE "\xe3\x80\x80"    // U+3000
#define FIVE_BYTE "\xf8\x88\x80\x80\x80"      // U+200000, read by the C library
#define SIX_BYTE "\xfc\x84\x80\x80\x80\x80"   // U+4000000, likewise
#define ABOVE_MAX "\xf4\x90\x80\x80"  // U+110000, likewise
// Not UTF-8: overlong forms, a surrogate, a lead byte without its
// continuation bytes, lone continuation bytes.
#define OVERLONG_2 "\xc0\xaf"
#define OVERLONG_3 "\xe0\x80\xaf"
#define SURROGATE "\xed\xa0\x80"
#define ZHONG_CUT "\xe4\xb8"
#define GRIN_CUT "\xf0\x9f\x98"

constexpr int E = REG_EXTENDED;
constexpr int I = REG_ICASE;
constexpr int N = REG_NEWLINE;

// Cache budgets of the default copy: the default, one byte (cleared at
// nearly every step) and 2 KiB (cleared every few states).
constexpr size_t kBudgets[] = {0, 1, 2048};

// Start positions 0, 1, the middle and the end, without repeats.
std::vector<int> Starts(int len) {
  std::vector<int> out = {0, 1, len / 2, len};
  out.erase(std::remove_if(out.begin(), out.end(), [len](int s) { return s > len; }), out.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// regexec: every nmatch that matters under every combination of
// REG_NOTBOL and REG_NOTEOL, and REG_STARTEND windows (the whole subject,
// without its first byte, a middle part, without its last byte, empty at
// the end).
void RegexecShapes(ReferencePair &pair, const std::string &s) {
  const size_t nsub = pair.fast()->re_nsub;
  for (int eflags : {0, REG_NOTBOL, REG_NOTEOL, REG_NOTBOL | REG_NOTEOL})
    for (size_t n : {size_t{0}, size_t{1}, nsub + 1}) pair.Regexec(s, n, eflags);
  const int len = static_cast<int>(s.size());
  const std::pair<int, int> windows[] = {
      {0, len}, {std::min(1, len), len}, {len / 3, len - len / 4}, {0, std::max(0, len - 1)},
      {len, len}};
  for (const auto &[so, eo] : windows) {
    pair.Regexec(s, 1, REG_STARTEND, so, eo);
    pair.Regexec(s, nsub + 1, REG_STARTEND | REG_NOTBOL, so, eo);
    pair.Regexec(s, 0, REG_STARTEND | REG_NOTEOL, so, eo);
  }
}

// The pattern-buffer calls under the buffer's current fields.  Short
// subjects get re_search_2 at every split; long ones at a few.
void BufferShapes(ReferencePair &pair, const std::string &s) {
  const int len = static_cast<int>(s.size());
  using K = BufferCall;
  for (int start : Starts(len)) {
    for (Regs regs : {Regs::kNone, Regs::kGrowable}) {
      pair.Buffer(s, {K::kSearch, start, len - start, 0, -1, regs});
      pair.Buffer(s, {K::kSearch, start, -start, 0, -1, regs});
    }
    pair.Buffer(s, {K::kSearch, start, (len - start) / 2, 0, -1, Regs::kGrowable});
    pair.Buffer(s, {K::kSearch, start, 0, 0, -1, Regs::kGrowable});
  }
  pair.Buffer(s, {K::kSearch, 0, len + 5, 0, -1, Regs::kGrowable});
  pair.Buffer(s, {K::kSearch, 0, len, 0, -1, Regs::kFixedOne});
  pair.Buffer(s, {K::kSearch, len, -len, 0, -1, Regs::kFixedOne});
  pair.Buffer(s, {K::kSearch, len / 2, -(len / 2) - 3, 0, -1, Regs::kFixedOne});

  // re_match where the search found its match, from the start and the
  // middle.
  const int first = re_search(pair.reference(), s.data(), len, 0, len, nullptr);
  std::vector<int> match_at = {0, len / 2};
  if (first >= 0) match_at.push_back(first);
  for (int at : match_at) {
    pair.Buffer(s, {K::kMatch, at, 0, 0, -1, Regs::kNone});
    pair.Buffer(s, {K::kMatch, at, 0, 0, -1, Regs::kGrowable});
  }

  std::vector<int> splits;
  if (len <= 24) {
    for (int i = 0; i <= len; ++i) splits.push_back(i);
  } else {
    splits = {0, 1, len / 3, len / 2, len - 1, len};
  }
  const int early_stop = std::max(0, len - 1);
  for (int split : splits) {
    pair.Buffer(s, {K::kSearch2, 0, len, split, len, Regs::kGrowable});
    const Regs regs = split % 2 ? Regs::kNone : Regs::kGrowable;
    pair.Buffer(s, {K::kSearch2, 0, len, split, early_stop, regs});
  }
  const int mid = len / 2;
  pair.Buffer(s, {K::kSearch2, 0, len, mid, len, Regs::kNone});
  pair.Buffer(s, {K::kSearch2, len, -len, mid, len, Regs::kGrowable});
  pair.Buffer(s, {K::kSearch2, mid, len - mid, len / 3, early_stop, Regs::kFixedOne});
  pair.Buffer(s, {K::kSearch2, mid, -mid, mid, early_stop, Regs::kNone});
  // Stops inside the subject: the text after the stop gives only the
  // context there; starts after the stop can match only empty.
  for (int stop : {0, len / 3, mid}) {
    pair.Buffer(s, {K::kSearch2, 0, len, mid, stop, Regs::kGrowable});
    pair.Buffer(s, {K::kSearch2, 0, len, len / 3, stop, Regs::kNone});
    pair.Buffer(s, {K::kSearch2, stop, len - stop, mid, stop, Regs::kFixedOne});
  }
  pair.Buffer(s, {K::kSearch2, mid, len - mid, len / 3, len / 3, Regs::kGrowable});
  pair.Buffer(s, {K::kMatch2, 0, 0, mid, len, Regs::kGrowable});
  pair.Buffer(s, {K::kMatch2, 0, 0, mid, early_stop, Regs::kGrowable});
  if (first >= 0) pair.Buffer(s, {K::kMatch2, first, 0, mid, len, Regs::kGrowable});
}

// The buffer fields a caller may change, each combination of not_bol,
// not_eol and newline_anchor (no_sub with half of them) with a few calls,
// then back to what the compile left.
void BufferFieldShapes(ReferencePair &pair, const std::string &s) {
  const int len = static_cast<int>(s.size());
  using K = BufferCall;
  for (int f = 0; f < 8; ++f) {
    pair.SetBufferFields(f & 1, f & 2, f & 4, f == 1 || f == 2 || f == 4 || f == 7);
    pair.Buffer(s, {K::kSearch, 0, len, 0, -1, Regs::kGrowable});
    pair.Buffer(s, {K::kSearch, len, -len, 0, -1, Regs::kNone});
    pair.Buffer(s, {K::kSearch2, 1, len, len / 2, len, Regs::kGrowable});
  }
  pair.SetBufferFields(false, false, true, false);
}

// ---------------------------------------------------------------------------
// Hand-picked patterns.
// ---------------------------------------------------------------------------

struct Row {
  const char *pattern;
  int cflags;  // regcomp's; the pattern buffer gets the syntax they imply
  std::vector<std::string> subjects;
};

// Subjects that rows search besides their own, one each in turn: the
// empty subject, newlines, word and non-word bytes, multi-byte characters
// (bytes above 0x7f in the C locale), broken UTF-8 sequences.
const std::vector<std::string> &ExtraSubjects() {
  static const std::vector<std::string> subjects = {
      "", "\xc3\xa9" "ab\xc3\xa9", "\n", "a\xc3\x89 \xc3\xa9\n", "ab\nab",
      "\xc3" "a\xa9" "b", " _a_b c", "\xe9" "a", "ba\n\nab_"};
  return subjects;
}

const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      // Leftmost, then longest: the first start with a match wins, even
      // when a later start would give a longer match.
      {"a|ab|abc", E, {"abc", "xabcx", "abab", "aab c"}},
      {"abc|ab|a", E, {"abc", "xabcx", "abab"}},
      {"x*y|xz", E, {"xxz", "xxxy", "xz", "xxxxxxxxxxz", "y"}},
      {"ab|bcd", E, {"abcd", "bcd", "xbcdab"}},
      {"b|abc", E, {"abc", "xbabc"}},
      {"(a|ab)(c|bcd)(d*)", E, {"abcd", "abcdd", "xabcdx", "abcbcd"}},
      {"(a|ab)(bc|c)", E, {"abc", "aabc", "abbc"}},
      // Searches that want only the start stop once it is decided, before
      // the longest end: a start decided early, a later start that ends
      // first, and an earlier one that is still alive.
      {"P(.|\n)*lno", E, {"xPalno lno\nlno Plno lno", "Plno", "PP\nlnolno"}},
      {"b|abcd", E, {"abcd", "xabcdb", "abcb"}},
      // Backward searches start from the first newline after the range
      // when no node takes a newline: matches up to a line's end, anchors
      // at newlines, and patterns that do take one.
      {"[a-z]+ing", E | N, {"sing\nking ring", "ing\ning", "xing\n\nsinging"}},
      {"b$|^a", E | N, {"ab\nab", "b\nb\n", "\na\n"}},
      {"\\<w[a-z]*\\>", E | N, {"we\nwow w", "xw w\nw"}},
      {"x[^y]*y", E, {"x\ny xay\nxy", "xx\n\ny"}},
      {"a(bcdef|b)|bc", E, {"abcdef", "abcdx", "xbcabcdef"}},
      {"a*ab", E, {"aaab", "aab", "ab", "aaaa", "baaaab"}},
      {"x*|y", E, {"yx", "xy", "y"}},
      {"(a*)(ab)*b", E, {"aabab", "abb", "b"}},
      {"\\(a*\\)*b", 0, {"aab", "b", "ba"}},
      {"(wee|week)(knights|night)", E, {"weeknights", "wee knights"}},
      // Empty matches.
      {"a*", E, {"b", "baaa", "aaab"}},
      {"()", E, {"a"}},
      {"x?", E, {"x", "ax"}},
      {"(a*)*", E, {"aaa", "baa"}},
      {"(a*)+", E, {"aaa", "baa"}},
      {"(a|)+b", E, {"aab", "b", "xb"}},
      {"(^|b)a*", E, {"ba", "aba", "cbaa"}},
      // Line anchors, with and without REG_NEWLINE.
      {"^a", E, {"a", "ba", "b\na", "\na\n"}},
      {"^a", E | N, {"a", "ba", "b\na", "\na\n"}},
      {"a$", E, {"a", "ab", "a\nb", "ba\n"}},
      {"a$", E | N, {"a", "ab", "a\nb", "ba\n"}},
      {"^$", E, {"a", "\n\n", "a\n"}},
      {"^$", E | N, {"a", "\n\n", "a\n", "a\n\nb"}},
      {"^", E | N, {"a\nb", "\n"}},
      {"$", E | N, {"a\nb", "\n"}},
      {"^a|b$", E | N, {"b\na", "ab\nb", "xa\nbx"}},
      {"(^|_)a", E, {"_a", "a_a", "b_a"}},
      {"a($|_)", E | N, {"a_", "ba\n", "ab"}},
      {"\n^a", E | N, {"b\na", "\na"}},
      {"^ab*", 0, {"abbb", "xab", "b\nab"}},
      {"^ab*", N, {"abbb", "xab", "b\nab"}},
      // Word boundaries.
      {"\\bab", E, {"ab ab", "_ab", "xab", "a\nab"}},
      {"ab\\b", E, {"ab_", "abab", "ab ", "ab\n"}},
      {"\\Bb", E, {"ab", "b", " b", "abb"}},
      {"\\<a", E, {"a", "ba", "b a", "_a"}},
      {"b\\>", E, {"b", "ba", "ab c", "b_"}},
      {"\\b", E, {"ab", " ", "a b"}},
      {"\\B", E, {"ab", " ", "  a"}},
      {"\\<", E, {" a", "  "}},
      {"\\>", E, {"a ", "  "}},
      {"\\w+", E, {"ab_c d", " _"}},
      {"\\W+", E, {"a  b", "a\n\nb"}},
      {"\\<\\w*\\>", E, {" ab c", "  "}},
      {"a\\b.", E, {"a b", "ab", "a_b a."}},
      {"\\bx*\\b", E, {"xx", " x ", "ax"}},
      // Buffer anchors.
      {"\\`a", E, {"a", "ba", "\na"}},
      {"a\\'", E, {"a", "ab", "a\n"}},
      {"\\`\\'", E, {"a"}},
      {"\\`", E, {"ab"}},
      {"\\'", E, {"ab"}},
      {"\\`a*|b\\'", E, {"aab", "bb", "ba"}},
      {"\\`(a|\n)*", E | N, {"a\na", "\nab"}},
      // `.` and newlines.
      {"a.b", E, {"a\nb", "axb", "a\nxb"}},
      {"a.b", E | N, {"a\nb", "axb", "a\nxb"}},
      {".", E | N, {"\n\na"}},
      {".*", E, {"ab\nab"}},
      {".*", E | N, {"ab\nab", "\nab"}},
      {".+$", E | N, {"ab\nab\n", "\n\n"}},
      // Brackets, negated ones with newlines.
      {"[^a]+", E, {"bc\nd", "a\na"}},
      {"[^a]+", E | N, {"bc\nd", "a\na"}},
      {"[^a\n]+", E, {"bc\nd", "xa\nyz"}},
      {"[\n]", E, {"a\nb"}},
      {"[[:alpha:]_]+", E, {"a_b c", "1_"}},
      {"[^[:space:]]+", E, {"  ab\n_c "}},
      {"[a-c]*b", E, {"ccab", "xcb", "aaa"}},
      {"[^ab]*", E | N, {"cc\ncc", "ab"}},
      // Intervals.
      {"a{2,3}", E, {"aaaa", "a a", "baab"}},
      {"(ab){1,2}c", E, {"ababc", "abc", "abab"}},
      {"a{0,2}b", E, {"aaab", "b", "ab"}},
      {"[ab]{3}", E, {"abab", "ab", "xaba"}},
      {"x{2,}", E, {"xxxx", "x x"}},
      {"(a|b){2,4}$", E | N, {"abab\n", "ababab", "a\nab"}},
      {"a\\{1,2\\}b", 0, {"aaab", "ab"}},
      {"(a{0,1}){2}b", E, {"aab", "ab", "b"}},
      // Many DFA states.
      {"(a|b)*a(a|b){3}c", E, {"abababbbac", "aaaaaaaac", "abbbc", "babbabababbbaabbabac"}},
      {"(a|b)*a(a|b){3}", E, {"abababbbab", "bbbb", "abba"}},
      // Matches that run to the end of the subject.
      {"a.*b", E, {"axxxbxxb", "a\nb\nb", "ab", "xaxxx"}},
      {".*x", E, {"abxabx", "x", "ab\nx", "abc"}},
      {"(.*)(x)", E, {"abxabx", "xx"}},
      {"a[^x]*", E, {"abcabc", "abxab"}},
      {"(a|b)*", E, {"abba", "cab"}},
      {"b.*", E | N, {"abc\nbc", "b"}},
      // Case folding.
      {"ab|abc", E | I, {"ABC", "aBc", "xAbCx"}},
      {"[a-c]+B", E | I, {"ACB", "aCb", "cb"}},
      {"\\bA", E | I, {"a", "ba", "b a"}},
      {"a.*B", E | I, {"AxxbXB", "A\nB"}},
      {"[^A]+", E | I, {"aAbB", "bca"}},
      {"^A", E | I | N, {"b\na", "A"}},
      // No sub-matches wanted.
      {"(a|ab)(c|bcd)(d*)", E | REG_NOSUB, {"abcd", "xabcdx"}},
      {"\\bab\\B", REG_NOSUB, {"abc", "ab abc"}},
      // Back-references (the per-start path).
      {"(a|b)\\1", E, {"abba", "ab", "aab"}},
      {"(a*)b\\1", E, {"aabaa", "aaba", "b"}},
      {"\\(a\\|ab\\)\\(c\\|bcd\\)\\2", 0, {"abcdbcd", "acc", "abcd"}},
  };
  return rows;
}

// Rows for a single-byte locale with letters above 0x7f (ISO-8859-1):
// their case folding and their word contexts, before a start too.
const std::vector<Row> &Latin1Rows() {
  static const std::vector<Row> rows = {
      {"\xe9", I, {"\xe9", "\xc9", "x\xc9\xe9"}},
      {"\xe9*", E | I, {"\xc9\xe9", "a\xe9\xc9"}},
      {"\xc9t\xc9", I, {"\xe9t\xe9", "\xc9T\xe9", "\xe9" "t"}},
      {"[\xe0-\xef]+x", E | I, {"\xc0\xe0\xcfx", "a\xc9x"}},
      {"\\<x", E, {"\xe9x", " x", "\xe9 x"}},
      {"\xe9\\>", E, {"\xe9\xe9", "\xe9 "}},
      {"\\bt\xe9", E | I, {"\xe9t\xc9", " T\xe9"}},
  };
  return rows;
}

// Rows for C.UTF-8: characters of one to six bytes under `.`, intervals,
// brackets (ranges, classes, negations) and word contexts, case pairs of
// unequal lengths, text that is not UTF-8 (overlong forms, surrogates,
// lone continuation bytes, leads cut short, text that ends inside a
// character).  Short subjects get re_search_2 at every split, so inside
// characters too.
const std::vector<Row> &Utf8Rows() {
  static const std::vector<Row> rows = {
      // `.` and intervals over characters of every length.
      {".", E, {ZHONG, GRIN "a", FIVE_BYTE, SIX_BYTE, "\x80" "a", ZHONG_CUT, ABOVE_MAX}},
      {"a.b", E, {"a" ZHONG "b", "a" GRIN "b", "a" E_ACUTE "b", "a\xc3" "b", "a" ZHONG_CUT "b",
                  "a" FIVE_BYTE "b", "a" OVERLONG_2 "b", "a" SURROGATE "b", "a" ABOVE_MAX "b"}},
      {"a.b", E | N, {"a\nb", "a" EURO "b\n"}},
      {".{2}", E, {ZHONG EURO, E_ACUTE GRIN "x", "a\x80" "b", GRIN_CUT "a"}},
      {"a.{1,3}b", E, {"a" ZHONG EURO GRIN "b", "a" E_ACUTE E_ACUTE E_ACUTE "b",
                       "a" E_ACUTE E_ACUTE "\xc3" "b", "a" ZHONG ZHONG ZHONG ZHONG "b"}},
      {"^.{3}$", E | N, {ZHONG EURO GRIN, ZHONG "\n" EURO GRIN E_ACUTE, "ab" ZHONG}},
      {".*" EURO, E, {ZHONG EURO "a" EURO, "\x80" EURO, "a\xe2\x82"}},
      {"(.)(.)", E, {ZHONG EURO, E_ACUTE, GRIN E_ACUTE, FIVE_BYTE SIX_BYTE}},
      {"(.+)" ZHONG, E, {WEN ZHONG ZHONG, "a" ZHONG_CUT ZHONG}},
      {"a.*", E, {"a\xc3", "a" ZHONG_CUT, "a" GRIN_CUT, "a" E_ACUTE "\n" ZHONG}},
      {".+$", E | N, {ZHONG "\n" GRIN, "\n" E_ACUTE "\n"}},
      {".", E | N, {"\n" ZHONG, "\n\n" GRIN_CUT}},
      // Brackets over non-ASCII ranges, classes and negations.
      {"[" CYR_A "-" CYR_YA "]+", E, {ZHE ZHE_UP ZHE, "ab" ZHE CYR_YA CYR_A, ZHE_UP}},
      {"[" CYR_A "-" CYR_YA "]+", E | I, {ZHE ZHE_UP ZHE, ZHE_UP CYR_YA_UP}},
      {"[" E_ACUTE "-" ZHE "]", E, {ZHE, E_ACUTE, "z", ZHONG, DOTLESS_I}},
      {"[^" CYR_A "-" CYR_YA "]+", E | N, {ZHE "a\n" ZHONG ZHE}},
      {"[[:alpha:]]+", E, {ZHONG WEN E_ACUTE EURO, GRIN ZHE "1", ARABIC_3 "x"}},
      {"[[:upper:]]+", E, {E_ACUTE_UP ZHE_UP TURNED_A_UP KELVIN, E_ACUTE ZHE}},
      {"[[:upper:]]+", E | I, {E_ACUTE ZHE TURNED_A, DOTLESS_I LONG_S}},
      {"[[:lower:]]", E | I, {E_ACUTE_UP, TURNED_A_UP, KELVIN}},
      {"[[:alnum:]]+", E, {ARABIC_3 ZHONG E_ACUTE EURO, GRIN}},
      {"[[:space:]]+", E, {"a" IDEO_SPACE " b", ZHONG}},
      {"[[:punct:]]", E, {EURO GRIN, "a" E_ACUTE}},
      {"[^[:alpha:]]+", E, {ZHONG EURO GRIN E_ACUTE, "\x80" "a"}},
      {"[^" E_ACUTE "]+", E, {E_ACUTE "a" E_ACUTE ZHONG E_ACUTE, E_ACUTE_UP E_ACUTE_UP,
                              "\xc3\xc3" E_ACUTE}},
      {"[^" E_ACUTE "]+", E | I, {E_ACUTE "a" E_ACUTE_UP ZHONG E_ACUTE}},
      {"[^" E_ACUTE "]", E | N, {"\n" E_ACUTE "x"}},
      {"[" ZHONG EURO GRIN "]+", E, {"a" ZHONG GRIN EURO "b", ZHONG_CUT "\xad", GRIN_CUT}},
      {"[a-z]+", E | I, {KELVIN, LONG_S, DOTLESS_I, DOTTED_I_UP}},
      {"[^a-z]", E | I, {KELVIN "k", LONG_S "s"}},
      {"x[^\n]*y", E, {"x" ZHONG "\n" ZHONG "y", "x" OVERLONG_3 "y"}},
      // Case pairs of unequal byte lengths.
      {"i", E | I, {DOTLESS_I, "I", DOTTED_I_UP, "i"}},
      {DOTLESS_I, E | I, {"i", "I", DOTLESS_I, "x" DOTTED_I_UP}},
      {"I", I, {DOTLESS_I, "x" DOTLESS_I "y"}},
      {"s+", E | I, {LONG_S "Ss", LONG_S, "x" LONG_S LONG_S}},
      {LONG_S, E | I, {"s", "S", LONG_S}},
      {"k", E | I, {"K", KELVIN, "xk"}},
      {KELVIN, E | I, {"k", "K", KELVIN}},
      {TURNED_A "+", E | I, {TURNED_A_UP TURNED_A TURNED_A_UP, "a" TURNED_A_UP}},
      {TURNED_A_UP ".", E | I, {TURNED_A "x", TURNED_A TURNED_A}},
      {"(" DOTLESS_I "|i)s", E | I, {"IS", DOTLESS_I LONG_S, "iS"}},
      {"x.*" LONG_S "$", E | I | N, {"x" DOTLESS_I "S\nS", "x" LONG_S}},
      {"[" DOTLESS_I LONG_S "]+", E | I, {"ISsi", DOTLESS_I "s"}},
      {"[^" DOTLESS_I "]", E | I, {"I", "i", DOTLESS_I}},
      {MICRO, I, {MU_UP, MICRO, "x" MU_UP}},
      {SHARP_S, E | I, {SHARP_S_UP, SHARP_S}},
      {E_ACUTE, I, {E_ACUTE_UP, "x" E_ACUTE_UP E_ACUTE}},
      {ZHE "{2,}", E | I, {ZHE ZHE_UP ZHE_UP ZHE, ZHE_UP "a" ZHE}},
      {"a" LONG_S "*b", E | I, {"aSSsb", "a" LONG_S "sB"}},
      // Word contexts next to letters and non-letters outside ASCII.
      {"\\b" ZHONG, E, {ZHONG, "a" ZHONG, " " ZHONG, EURO ZHONG, GRIN ZHONG}},
      {ZHONG "\\b", E, {ZHONG, ZHONG "a", ZHONG EURO, ZHONG " "}},
      {"\\<" E_ACUTE, E, {E_ACUTE, "a" E_ACUTE, EURO E_ACUTE, DOTLESS_I E_ACUTE}},
      {E_ACUTE "\\>", E, {E_ACUTE, E_ACUTE "a", E_ACUTE EURO, E_ACUTE "\x80"}},
      {"\\B" EURO, E, {"a" EURO, EURO EURO, EURO}},
      {EURO "\\B", E, {EURO "a", EURO EURO}},
      {"\\w+", E, {ZHONG WEN E_ACUTE EURO "ab", GRIN ZHE ARABIC_3}},
      {"\\W+", E, {EURO GRIN " a", "\xc3\x80" ZHONG_CUT, IDEO_SPACE FIVE_BYTE}},
      {"\\bx", E, {E_ACUTE "x", EURO "x", "\x80" "x", ZHONG_CUT "x", FIVE_BYTE "x",
                   OVERLONG_2 "x"}},
      {"x\\b", E, {"x" E_ACUTE, "x" EURO, "x\x80", "x\xc3", "x" ZHONG, "x" SURROGATE}},
      {"\\<\\w*\\>", E, {EURO ZHONG WEN EURO, GRIN E_ACUTE}},
      {"\\b", E, {ZHONG EURO, EURO}},
      {"\\B", E, {ZHONG EURO, EURO GRIN}},
      {"\\bK", E | I, {"k", "aK", EURO "k", E_ACUTE KELVIN}},
      {DOTLESS_I "\\b", E | I, {"I", "ia", "I" EURO}},
      {"\\w\\W\\w", E, {ZHONG EURO ZHE, E_ACUTE "\xc3" "a"}},
      {"\\<.", E, {EURO E_ACUTE, " " ZHONG}},
      // Line anchors beside multi-byte characters.
      {"^" ZHONG, E | N, {"a\n" ZHONG, ZHONG, E_ACUTE ZHONG}},
      {E_ACUTE "$", E | N, {E_ACUTE "\na", E_ACUTE E_ACUTE}},
      {"^[^a]*$", E | N, {ZHONG "\n" GRIN_CUT "\na"}},
      // Text that is not UTF-8, and patterns with such bytes.
      {"a", E, {OVERLONG_2 "a", OVERLONG_3 "a", SURROGATE "a", ABOVE_MAX "a", "\xfe\xff" "a"}},
      {E_ACUTE, E, {"\xc3" E_ACUTE, "\xa9" E_ACUTE, "\xe9"}},
      {GRIN, E, {GRIN, GRIN_CUT, "a" GRIN, GRIN_CUT GRIN}},
      {FIVE_BYTE "+", E, {FIVE_BYTE FIVE_BYTE, "\xf8\x88\x80\x80"}},
      {"[^a]*$", E, {"b\xc3", "\xf0\x9f", ZHONG ZHONG_CUT}},
      {"\\W$", E, {"a\xc3", "a" ZHONG_CUT}},
      {"a\xc3", E, {"a\xc3", "a" E_ACUTE, "a\xc3" "b"}},
      {"\xa9", E, {E_ACUTE, "\xa9", "a\xa9"}},
      {"(a|" E_ACUTE ")+\xc3", E, {"a" E_ACUTE "\xc3", E_ACUTE E_ACUTE}},
      // Bytes of their own (Latin-1 text in a UTF-8 locale): nothing takes
      // them, their word context is the byte's value as a character (0xe9
      // is a letter, 0xd7 is not), and a step over one byte may finish
      // several characters: a lead cut short by ASCII, a lead cut short by
      // another lead, more than five continuation bytes in a row, and text
      // that ends inside a character.
      {"\\bx|x\\b", E, {"\xe9x", "\xd7x", "x\xe9", "x\xd7", "\xe4x\xe4\xb8"}},
      {"\\<a\\w*\\>", E, {"\xe9" "ab\xd7", "\xd7" "ab\xe9 ab", "\x80\x80" "ab"}},
      {"x.y|x[^a]y|x\\Wy", E, {"x\xe9y", "x\xe4y", "x\xf0\x9f\x98y", "x" E_ACUTE "y"}},
      {"a.*b", E, {"a\x80\x80\x80\x80\x80\x80\x80" "b", "a\xc3\xa9\xa9\xa9" "b",
                   "a\xe4\xb8\xad\xad\xad\xad\xad\xad" "b" ZHONG}},
      {"\\B|\\b", E, {"\x80\x80\x80\x80\x80\x80\x80", "\xe9\xe9", "\xc3\xc3\xa9"}},
      {"[a-z]+$", E | N, {"ab\xe4\xb8", "ab\xf0\x9f\x98\nab", "ab\xe4\nab\xe9"}},
      {"V.strelm|" E_ACUTE "t", E | I, {"v\xe9strelm", "VastreLM \xe9t " E_ACUTE_UP "T",
                                        "\xc9T\xe9" "t"}},
      {"(x|\xe4)+", E, {"xx\xe4" "x", "\xe4\xb8x"}},
  };
  return rows;
}

// Subjects that the UTF-8 rows search besides their own, as ExtraSubjects
// does for the others.
const std::vector<std::string> &Utf8ExtraSubjects() {
  static const std::vector<std::string> subjects = {
      E_ACUTE ZHONG GRIN "a", "\n" EURO "\n", FIVE_BYTE "a" SIX_BYTE, LONG_S DOTLESS_I KELVIN "k",
      "a" ZHONG_CUT, SURROGATE E_ACUTE_UP " _", TURNED_A_UP "b" TURNED_A, "x\xa9" ZHE "\xc3"};
  return subjects;
}

void RunRows(const std::vector<Row> &rows,
             const std::vector<std::string> &extra = ExtraSubjects()) {
  int bad = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row &row = rows[r];
    SCOPED_TRACE(row.pattern);
    std::vector<std::string> subjects = row.subjects;
    subjects.push_back(extra[r % extra.size()]);

    ReferencePair posix(row.pattern, row.cflags);
    ASSERT_TRUE(posix.ok());
    Syntax syntax = SyntaxForCflags(row.cflags);
    ReferencePair buffer(row.pattern, syntax);
    ASSERT_TRUE(buffer.ok());
    buffer.SetBufferFields(false, false, (row.cflags & N) != 0, (row.cflags & REG_NOSUB) != 0);
    for (size_t i = 0; i < subjects.size(); ++i) {
      const size_t budget = kBudgets[(r + i) % 3];
      posix.SetBudget(budget);
      buffer.SetBudget(budget);
      RegexecShapes(posix, subjects[i]);
      BufferShapes(buffer, subjects[i]);
    }
    buffer.SetBudget(1);
    BufferFieldShapes(buffer, row.subjects.front());
    bad += posix.differences() + buffer.differences();
  }
  EXPECT_EQ(bad, 0);
}

void RunRows(const char *locale) {
  ScopedLocale scope(locale);
  if (!scope.ok()) GTEST_SKIP() << "locale " << locale << " unavailable";
  RunRows(Rows());
}

TEST(StrategyTest, HandPickedPatternsInC) { RunRows("C"); }

TEST(StrategyTest, HandPickedPatternsInUtf8) { RunRows("C.UTF-8"); }

TEST(StrategyTest, MultibyteRowsInUtf8) {
  ScopedLocale scope("C.UTF-8");
  if (!scope.ok()) GTEST_SKIP() << "locale C.UTF-8 unavailable";
  RunRows(Utf8Rows(), Utf8ExtraSubjects());
}

// The same rows in the C locale, where their characters are bytes.
TEST(StrategyTest, MultibyteRowsInC) {
  ScopedLocale scope("C");
  ASSERT_TRUE(scope.ok());
  RunRows(Utf8Rows(), Utf8ExtraSubjects());
}

TEST(StrategyTest, HandPickedPatternsInLatin1) {
  posre_test::ScopedLatin1Locale scope;
  if (!scope.ok()) GTEST_SKIP() << "no ISO-8859-1 locale";
  RunRows(Latin1Rows());
  RunRows(Rows());
}

// A caller may change newline_anchor between searches of a buffer: each
// search follows the value it finds, whatever the searches before it used
// and whatever their caches still hold.
TEST(StrategyTest, NewlineAnchorChangedBetweenSearches) {
  struct Case {
    const char *pattern;
    const char *subject;
    int with_anchor;  // where it matches when newlines are line boundaries
  };
  const Case cases[] = {{"\n^a", "b\na", 1}, {"a$\n", "ba\nb", 1}, {"^a", "b\na", 2}};
  for (const Case &c : cases) {
    for (size_t budget : kBudgets) {
      for (bool anchor_first : {true, false}) {
        Compiled re(c.pattern, SyntaxForCflags(E | N));
        ASSERT_TRUE(re.ok());
        posre_set_cache_budget(re.get(), budget ? budget : POSRE_CACHE_BUDGET_DEFAULT);
        const int len = static_cast<int>(strlen(c.subject));
        for (int step = 0; step < 4; ++step) {
          const bool anchor = (step % 2 == 0) == anchor_first;
          re->newline_anchor = anchor;
          EXPECT_EQ(re_search(re.get(), c.subject, len, 0, len, nullptr),
                    anchor ? c.with_anchor : -1)
              << "/" << posre_test::Escaped(c.pattern) << "/ on \""
              << posre_test::Escaped(c.subject) << "\", budget " << budget << ", search " << step
              << " with newline_anchor " << anchor;
        }
      }
    }
  }
}

// A pattern-buffer caller may narrow the fastmap after compiling it (the
// table is the caller's, and the searches give it the last word on where
// a match may start).  Every search honours the narrowed table: whichever
// earlier starts are still alive when it passes an excluded start, and
// whatever the searches before it did to the engine's own heuristics.
TEST(StrategyTest, CallerNarrowedFastmapIsHonoured) {
  struct Case {
    const char *pattern;
    const char *subject;
    unsigned char excluded;  // removed from the fastmap after compiling
    int expected;            // re_search from 0 over the whole subject
  };
  const Case cases[] = {
      {"ab|b", "xab", 'a', 2},
      // The start at c is alive when the search passes the excluded a.
      {"c.*d|ab|b", "cab", 'a', 2},
      {"c.*d|ab|b", "cxab", 'a', 3},
      {"c.*d|ab|b", "cdab", 'c', 2},
  };
  for (const Case &c : cases) {
    for (bool reference : {false, true}) {
      Compiled re(c.pattern, SyntaxForCflags(E));
      ASSERT_TRUE(re.ok());
      posre::set_reference_search(re.get(), reference);
      ASSERT_EQ(re_compile_fastmap(re.get()), 0);
      re->fastmap[c.excluded] = 0;
      const int len = static_cast<int>(strlen(c.subject));
      const std::string trace = std::string("/") + c.pattern + "/ on \"" + c.subject +
                                "\" without '" + static_cast<char>(c.excluded) + "', " +
                                (reference ? "reference" : "default") + " search";
      // Between checks, searches in which no byte is a candidate: whatever
      // measure of whether skipping ahead pays they feed must not change
      // the answer.
      const std::string none(8, static_cast<char>(c.excluded));
      for (int round = 0; round < 8; ++round) {
        const int got = re_search(re.get(), c.subject, len, 0, len, nullptr);
        if (got != c.expected) {
          ADD_FAILURE() << trace << " after " << round * 50 << " other searches: " << got
                        << ", expected " << c.expected;
          break;
        }
        for (int i = 0; i < 50; ++i)
          re_search(re.get(), none.data(), static_cast<int>(none.size()), 0,
                    static_cast<int>(none.size()), nullptr);
      }
    }
  }
}

// A fastmap entry admits its byte when it is nonzero, whatever its value:
// for every byte the compiled fastmap of "." admits, removing that byte
// alone moves the match start past it, and raising its entry to another
// nonzero value changes nothing, on the default path as on the reference.
// NUL aside: the period does not take it here, and its entry also stands
// for a start at the subject's end.
TEST(StrategyTest, EveryFastmapByteIsReadByItself) {
  for (bool reference : {false, true}) {
    Compiled re(".", SyntaxForCflags(E));
    ASSERT_TRUE(re.ok());
    posre::set_reference_search(re.get(), reference);
    ASSERT_EQ(re_compile_fastmap(re.get()), 0);
    char compiled[256];
    memcpy(compiled, re->fastmap, sizeof compiled);
    int admitted = 0;
    for (int b = 1; b < 256; ++b) {
      if (compiled[b] == 0) continue;
      ++admitted;
      // The byte, then another admitted byte.
      int other = b % 255 + 1;
      while (compiled[other] == 0) other = other % 255 + 1;
      const char subject[2] = {static_cast<char>(b), static_cast<char>(other)};
      for (char value : {'\0', '\2', '\x7f'}) {
        re->fastmap[b] = value;
        const int got = re_search(re.get(), subject, 2, 0, 2, nullptr);
        EXPECT_EQ(got, value != 0 ? 0 : 1)
            << "byte " << b << " entry " << int(value) << (reference ? " reference" : " default");
        re->fastmap[b] = compiled[b];
      }
    }
    EXPECT_GE(admitted, 250);
  }
}

// The program's record of the compiled fastmap (scan_fastmap_set) and the
// comparison every forward search makes with it (scan_fastmap_same): a
// map is the same exactly when it admits the same bytes, for maps that
// admit every byte, none, every other one, or a pseudo-random half, with
// any byte's entry cleared, set, or set to another nonzero value.
TEST(StrategyTest, ScanFastmapComparisonSeesEveryByte) {
  std::vector<std::string> maps = {std::string(256, '\1'), std::string(256, '\0'),
                                   std::string(256, '\0'), std::string(256, '\0')};
  for (int b = 0; b < 256; b += 2) maps[2][b] = static_cast<char>(0x80 | b);
  uint32_t x = 12345;
  for (int b = 0; b < 256; ++b) {
    x = x * 1664525u + 1013904223u;
    maps[3][b] = static_cast<char>((x >> 20) & 1);
  }
  for (const std::string &compiled : maps) {
    posre::re_scan_program sp;
    memset(&sp, 0, sizeof sp);
    posre::scan_fastmap_set(&sp, compiled.data());
    EXPECT_TRUE(posre::scan_fastmap_same(&sp, compiled.data()));
    for (int b = 0; b < 256; ++b) {
      for (char value : {'\0', '\1', '\xff'}) {
        std::string edited = compiled;
        edited[b] = value;
        const bool same = (value != 0) == (compiled[b] != 0);
        EXPECT_EQ(posre::scan_fastmap_same(&sp, edited.data()), same)
            << "byte " << b << " entry " << int(value) << " of a map with entry "
            << int(compiled[b]);
      }
    }
  }
}

// Translation tables on pattern buffers: the table applies to pattern and
// subject alike.
struct TranslatedRow {
  const char *pattern;
  Translation table;
  bool single_byte_only;  // rewrites bytes above 0x7f
  std::vector<std::string> subjects;
};

TEST(StrategyTest, TranslationTables) {
  const TranslatedRow rows[] = {
      {"ab+", Translation::Lowercase(), false, {"ABBB", "aBb", "xAbB", "AAB"}},
      {"\\bAB", Translation::Lowercase(), false, {"ab", "xAB AB", "_ab"}},
      {"a.*C", Translation::Lowercase(), false, {"A\nxC", "abcABC"}},
      {"(A|AB)(C|BCD)", Translation::Lowercase(), false, {"abcd", "ABCD", "xAbCd"}},
      {"a+", Translation({{'b', 'a'}}), false, {"bab", "bbb", "cb"}},
      {"[^a]x", Translation({{'b', 'a'}}), false, {"bx", "cx", "axbx"}},
      {"a|ab", Translation({{'b', 'a'}}), false, {"bb", "ab"}},
      {"e.$", Translation({{0xe9, 'e'}, {'\n', ' '}}), true, {"\xe9x", "\xe9\n", "x\xe9" "a"}},
      // A byte made non-ASCII by the table: under UTF-8 the decoder reads
      // it as a character of its own (a word character here), before a
      // start too.
      {"\\<x", Translation({{'#', 0xe9}}), false, {"#x", "a#x", "x#x"}},
      {"x\\>", Translation({{'#', 0xe9}}), false, {"x#", "x#x ", "#x"}},
      // Tables over multi-byte text: ASCII changes beside characters, a
      // continuation byte mapped to another (e acute becomes E acute), a
      // lead byte mapped to ASCII (its character broken), an ASCII byte
      // mapped to a lead byte (a character made, a letter or not).
      {ZHE "a+", Translation::Lowercase(), false, {ZHE "AAa", ZHE_UP "A", "x" ZHE "a"}},
      {"\\bAB", Translation::Lowercase(), false, {E_ACUTE "ab", EURO "AB", ZHONG "ab"}},
      {"a.B", Translation::Lowercase(), false, {"A" ZHONG "b", "A" GRIN "b", "a\xc3" "b"}},
      {"k+", Translation::Lowercase(), false, {KELVIN "K", "Kk" KELVIN}},
      {E_ACUTE_UP "+", Translation({{0xa9, 0x89}}), false, {E_ACUTE E_ACUTE_UP, "a\xc2\xa9"}},
      {"x.", Translation({{0xc3, 'x'}}), false, {E_ACUTE, E_ACUTE "a", ZHONG E_ACUTE}},
      {ZHONG "\\b", Translation({{'#', 0xe4}}), false, {"#\xb8\xad", "#\xb8\xad" "a", "#\xb8"}},
      {"\\B.", Translation({{'#', 0xe2}, {'%', 0x82}}), false, {"a#%\xac", "#%\xac" "b"}},
      {"[^a]+", Translation({{'b', 0xc3}}), false, {"b\xa9" "ab", "bb\xa9"}},
  };
  for (const char *locale : {"C", "C.UTF-8"}) {
    ScopedLocale scope(locale);
    if (!scope.ok()) continue;
    const bool utf8 = strcmp(locale, "C") != 0;
    for (const TranslatedRow &row : rows) {
      if (utf8 && row.single_byte_only) continue;
      SCOPED_TRACE(std::string(row.pattern) + " in " + locale);
      ReferencePair pair(row.pattern, Syntax{RE_POSIX_EXTENDED_SYNTAX}, row.table);
      ASSERT_TRUE(pair.ok());
      for (size_t i = 0; i < row.subjects.size(); ++i) {
        pair.SetBudget(kBudgets[i % 3]);
        BufferShapes(pair, row.subjects[i]);
      }
      BufferFieldShapes(pair, row.subjects.front());
      EXPECT_EQ(pair.differences(), 0);
    }
  }
}

// Under UTF-8 a table may turn an ASCII byte into one the decoder reads
// as a character of its own (a word character here): the context before a
// start comes from it.  Every call on a fresh pair, so that no earlier
// search has sent the cache to the per-start path for a while.
TEST(StrategyTest, TranslatedContextBeforeAStart) {
  const Translation table({{'#', 0xe9}});
  for (const char *locale : {"C", "C.UTF-8"}) {
    ScopedLocale scope(locale);
    if (!scope.ok()) continue;
    for (const char *pattern : {"\\<x", "\\bx", "\\Bx"}) {
      for (const std::string s : {"#x", "a#x", "##x"}) {
        const int len = static_cast<int>(s.size());
        for (int start = 0; start <= len; ++start) {
          for (BufferCall::Kind kind : {BufferCall::kMatch, BufferCall::kSearch}) {
            SCOPED_TRACE(std::string(pattern) + " on " + s + " in " + locale);
            ReferencePair pair(pattern, Syntax{RE_POSIX_EXTENDED_SYNTAX}, table);
            ASSERT_TRUE(pair.ok());
            const int range = kind == BufferCall::kSearch ? len - start : 0;
            pair.Buffer(s, {kind, start, range, 0, -1, Regs::kGrowable});
            EXPECT_EQ(pair.differences(), 0);
          }
        }
      }
    }
  }
}

// Long subjects under tiny budgets: the default copy's caches are cleared
// many times within one search.  The calls: regexec with and without
// positions and over a window, re_search forwards and backwards with and
// without registers, re_search_2 at a few splits, to the end and to a
// stop before it.
void LongSubjectShapes(ReferencePair &posix, ReferencePair &buffer, const std::string &s) {
  const int len = static_cast<int>(s.size());
  const size_t nsub = posix.fast()->re_nsub;
  for (size_t n : {size_t{0}, nsub + 1}) posix.Regexec(s, n, 0);
  posix.Regexec(s, nsub + 1, REG_STARTEND | REG_NOTBOL, len / 3, len - 7);
  using K = BufferCall;
  for (Regs regs : {Regs::kNone, Regs::kGrowable}) {
    buffer.Buffer(s, {K::kSearch, 0, len, 0, -1, regs});
    buffer.Buffer(s, {K::kSearch, len / 2, len, 0, -1, regs});
    buffer.Buffer(s, {K::kSearch, len, -len, 0, -1, regs});
  }
  buffer.Buffer(s, {K::kSearch, 0, len, 0, -1, Regs::kFixedOne});
  for (int split : {1, len / 3, len - 2}) {
    buffer.Buffer(s, {K::kSearch2, 0, len, split, len, Regs::kGrowable});
    buffer.Buffer(s, {K::kSearch2, 0, len, split, len - 5, Regs::kNone});
  }
}

// Runs LongSubjectShapes for one row under one cache budget through both
// interfaces against the reference; returns the caches' resets.
unsigned long RunUnderBudget(const Row &row, size_t budget, const std::vector<std::string> &subjects) {
  ReferencePair posix(row.pattern, row.cflags);
  ReferencePair buffer(row.pattern, SyntaxForCflags(row.cflags));
  EXPECT_TRUE(posix.ok() && buffer.ok()) << row.pattern;
  if (!posix.ok() || !buffer.ok()) return 0;
  posix.SetBudget(budget);
  buffer.SetBudget(budget);
  for (const std::string &s : subjects) LongSubjectShapes(posix, buffer, s);
  EXPECT_EQ(posix.differences() + buffer.differences(), 0) << "budget " << budget;
  unsigned long resets = 0;
  for (ReferencePair *pair : {&posix, &buffer}) {
    struct posre_cache_stats stats;
    EXPECT_EQ(posre_cache_stats(pair->fast(), &stats), 0);
    resets += stats.resets;
  }
  return resets;
}

TEST(StrategyTest, LongSubjectsUnderTinyBudgets) {
  const Row rows[] = {
      {"a.*b", E, {}},
      {"(a|b)*a(a|b){3}c", E, {}},
      {"\\bab\\w*", E, {}},
      {".*x", E, {}},
      {"x*y|xz", E, {}},
      {"[^a]+$", E | N, {}},
      {"(a|ab)(c|bcd)(d*)", E, {}},
      {"(a|b)\\1", E, {}},
  };
  Rng rng{7};
  std::vector<std::string> subjects;
  static const char *const pieces[] = {"a", "b", "ab", "c", "x", "xz", " ", "\n", "bcd", "_"};
  for (size_t n : {100, 300}) {
    std::string s;
    while (s.size() < n) s += rng.pick(pieces);
    subjects.push_back(s);
  }
  for (const char *locale : {"C", "C.UTF-8"}) {
    ScopedLocale scope(locale);
    if (!scope.ok()) continue;
    unsigned long resets[2] = {0, 0};  // under each budget, all patterns together
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.pattern) + " in " + locale);
      for (int b = 0; b < 2; ++b) {
        resets[b] += RunUnderBudget(row, b == 0 ? 1 : 2048, subjects);
      }
    }
    // The budgets did what they are here for.
    EXPECT_GT(resets[0], 0u) << locale;
    EXPECT_GT(resets[1], 0u) << locale;
  }
}

// Long multi-byte subjects under tiny budgets in C.UTF-8: states inside
// characters, case pairs of unequal lengths and word contexts beside
// non-ASCII letters, rebuilt after every clearing of the caches.
TEST(StrategyTest, LongMultibyteSubjectsUnderTinyBudgets) {
  ScopedLocale scope("C.UTF-8");
  if (!scope.ok()) GTEST_SKIP() << "locale C.UTF-8 unavailable";
  const Row rows[] = {
      {"a.*b", E, {}},
      {"\\b" ZHONG "\\w*", E, {}},
      {".{2,4}x", E, {}},
      {"[^a]+$", E | N, {}},
      {"(" DOTLESS_I "|s)+k", E | I, {}},
      {"\\<\\w+\\>", E, {}},
      {"(x)(.{0,12})y", E, {}},
      {"[" CYR_A "-" CYR_YA "]+" EURO, E | I, {}},
  };
  Rng rng{13};
  static const char *const pieces[] = {
      "a",    "b",       "x",       "y",         " ",    "\n",      "k",    "s",
      E_ACUTE, ZHONG,    EURO,      GRIN,        ZHE,    ZHE_UP,    DOTLESS_I, LONG_S,
      KELVIN, FIVE_BYTE, ZHONG_CUT, OVERLONG_2, "\x80", "I",       "S",    TURNED_A_UP};
  std::vector<std::string> subjects;
  for (size_t n : {100, 300}) {
    std::string s;
    while (s.size() < n) s += rng.pick(pieces);
    subjects.push_back(s);
  }
  subjects.push_back(subjects.back() + GRIN_CUT);  // ends inside a character
  unsigned long resets = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pattern);
    for (size_t budget : {size_t{1}, size_t{2048}}) resets += RunUnderBudget(row, budget, subjects);
  }
  EXPECT_GT(resets, 0u);
}

// A long counted gap under a budget of 1 MiB and more: the scan's states
// (the live starts within the last 200 bytes) keep outgrowing the cache,
// so the scan hands the search to the per-start path, which must give the
// reference's answers, with and without registers, for subjects without a
// match and with one at their end, from the subject's start and from
// later starts.  The pattern's hand-over count shows
// the hand-over happened; its restart count that the engines never
// disagreed.
TEST(StrategyTest, ThrashingScanHandsOverUnderLargeBudgets) {
  Rng rng{11};
  static const char *const pieces[] = {"x", "a", "b", " ", "ab", "xa"};
  std::string text;
  while (text.size() < 24 * 1024) text += rng.pick(pieces);
  // The last one has a match at its start that the searches from 1 and
  // from 7 must not see: the hand-over then starts past the range's start.
  const std::string subjects[] = {text, text + "y", text + "\nxy", "xy abc" + text + "y"};
  for (const char *pattern : {"x.{0,200}y", "(x)(.{0,200})y"}) {
    for (size_t budget : {size_t{1} << 20, size_t{4} << 20}) {
      SCOPED_TRACE(std::string(pattern) + ", budget " + std::to_string(budget));
      ReferencePair posix(pattern, E);
      ReferencePair buffer(pattern, SyntaxForCflags(E));
      ASSERT_TRUE(posix.ok() && buffer.ok());
      posix.SetBudget(budget);
      buffer.SetBudget(budget);
      using K = BufferCall;
      for (const std::string &s : subjects) {
        const int len = static_cast<int>(s.size());
        for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) posix.Regexec(s, n, 0);
        for (int start : {0, 1, 7}) {
          buffer.Buffer(s, {K::kSearch, start, len - start, 0, -1, Regs::kGrowable});
          buffer.Buffer(s, {K::kSearch, start, len - start, 0, -1, Regs::kNone});
        }
      }
      EXPECT_EQ(posix.differences() + buffer.differences(), 0);
      for (ReferencePair *pair : {&posix, &buffer}) {
        struct posre_cache_stats stats;
        ASSERT_EQ(posre_cache_stats(pair->fast(), &stats), 0);
        EXPECT_GT(stats.handovers, 0u);
        EXPECT_EQ(stats.restarts, 0u);
      }
    }
  }
}

// Under UTF-8 the scan passes read bytes that begin no valid character as
// characters of their own, as the per-start path does, instead of handing
// the search over: lines of Latin-1 among UTF-8 text cost no hand-over.
TEST(StrategyTest, TextThatIsNotUtf8StaysOnTheScan) {
  ScopedLocale scope("C.UTF-8");
  if (!scope.ok()) GTEST_SKIP() << "locale C.UTF-8 unavailable";
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += i % 7 ? "the Vastrelm road " E_ACUTE "t" ZHONG " line\n"
                  : "caf\xe9 na\xefve \xd7 V\xe1strelm \xe4\xb8\n";
  using K = BufferCall;
  const int len = static_cast<int>(text.size());
  for (const char *pattern : {"V.strelm", "\\<[a-z]+\\>$", "(road|na.ve) [^ ]+"}) {
    for (int cflags : {E | N, E | N | I}) {
      SCOPED_TRACE(pattern);
      ReferencePair posix(pattern, cflags);
      ReferencePair buffer(pattern, SyntaxForCflags(cflags));
      ASSERT_TRUE(posix.ok() && buffer.ok());
      buffer.SetBufferFields(false, false, true, false);
      for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) posix.Regexec(text, n, 0);
      for (int start : {0, 5, len / 2}) {
        buffer.Buffer(text, {K::kSearch, start, len - start, 0, -1, Regs::kGrowable});
        buffer.Buffer(text, {K::kSearch, start, len - start, 0, -1, Regs::kNone});
        buffer.Buffer(text, {K::kSearch, len - start, -(len - start), 0, -1, Regs::kNone});
      }
      EXPECT_EQ(posix.differences() + buffer.differences(), 0);
      for (ReferencePair *pair : {&posix, &buffer}) {
        struct posre_cache_stats stats;
        ASSERT_EQ(posre_cache_stats(pair->fast(), &stats), 0);
        EXPECT_EQ(stats.handovers, 0u);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Generated patterns.
// ---------------------------------------------------------------------------

// Patterns from a small grammar in the notation of regcomp (basic or
// extended): alternations of concatenations of atoms (letters of the
// subjects' alphabet, `.`, brackets, groups, \w \W \s) with the repetition
// operators and intervals, line, word and buffer anchors, and now and then
// a back-reference to a group already closed.  Its wide alphabet (in
// C.UTF-8) adds characters of two to five bytes, case pairs of unequal
// lengths and brackets with non-ASCII ranges, classes and negations.
class Grammar {
 public:
  Grammar(Rng &rng, bool ere, bool utf8, bool backrefs, bool wide = false)
      : rng_(rng), ere_(ere), utf8_(utf8), backrefs_(backrefs), wide_(wide) {}

  std::string Pattern() {
    opened_ = 0;
    closed_.clear();
    pieces_left_ = 2 + static_cast<int>(rng_.below(6));
    return Alternation(0);
  }

 private:
  std::string Alternation(int depth) {
    std::string out = Concatenation(depth);
    while (pieces_left_ > 0 && rng_.one_in(3))
      out += (ere_ ? "|" : "\\|") + Concatenation(depth);
    return out;
  }

  // At least one piece, more while the pattern's share lasts.
  std::string Concatenation(int depth) {
    std::string out = Piece(depth);
    while (pieces_left_ > 0 && !rng_.one_in(3)) out += Piece(depth);
    return out;
  }

  std::string Piece(int depth) {
    --pieces_left_;
    if (rng_.one_in(7)) {
      static const char *const anchors[] = {"^",   "$",   "\\b", "\\B",
                                            "\\<", "\\>", "\\`", "\\'"};
      return rng_.pick(anchors);
    }
    std::string atom = Atom(depth);
    if (rng_.one_in(3)) return atom;
    static const char *const ere_ops[] = {"*", "*", "+", "?", "{0,2}", "{1,3}", "{2}", "{2,}"};
    static const char *const bre_ops[] = {"*",          "*",          "\\+",       "\\?",
                                          "\\{0,2\\}", "\\{1,3\\}", "\\{2\\}", "\\{2,\\}"};
    return atom + (ere_ ? rng_.pick(ere_ops) : rng_.pick(bre_ops));
  }

  std::string Atom(int depth) {
    switch (rng_.below(12)) {
      case 0: case 1: case 2: case 3: {
        static const char *const letters[] = {"a", "a", "b", "b", "c", "_", " ", "\n", "A"};
        if (rng_.one_in(8)) return High();
        return rng_.pick(letters);
      }
      case 4:
        return ".";
      case 5: case 6: {
        static const char *const brackets[] = {"[ab]",    "[^a]",        "[^\n]",   "[a-c_]",
                                               "[^ab\n]", "[[:alpha:]]", "[^[:alnum:]_]",
                                               "[[:space:]]", "[^ ]"};
        if (rng_.one_in(6)) return "[a" + High() + "]";
        if (rng_.one_in(8)) return "[^" + High() + "]";
        if (wide_ && rng_.one_in(2)) {
          static const char *const wide_brackets[] = {
              "[" CYR_A "-" CYR_YA "]", "[^" CYR_A "-" CYR_YA "]", "[" E_ACUTE "-" ZHE "]",
              "[[:upper:]]",            "[[:lower:]]",            "[^" E_ACUTE "]",
              "[" ZHONG EURO GRIN "]",  "[^" ZHONG ZHE "\n]",    "[[:alpha:]" EURO "]",
              "[^[:alpha:]]",           "[a-z]",                  "[" DOTLESS_I LONG_S "k]",
              "[[:punct:]]",            "[^" GRIN "a]"};
          return rng_.pick(wide_brackets);
        }
        return rng_.pick(brackets);
      }
      case 7: case 8: case 9:
        if (depth < 2 && pieces_left_ > 0) {
          const int number = ++opened_;
          std::string group = (ere_ ? "(" : "\\(") + Alternation(depth + 1) + (ere_ ? ")" : "\\)");
          if (number <= 9) closed_.push_back(number);
          return group;
        }
        return "a";
      case 10: {
        static const char *const escapes[] = {"\\w", "\\W", "\\s", "\\w"};
        return rng_.pick(escapes);
      }
      default:
        // A reference to a group that is already closed.
        if (backrefs_ && !closed_.empty())
          return "\\" + std::to_string(closed_[rng_.below(closed_.size())]);
        return "b";
    }
  }

  std::string High() {
    if (!utf8_) return rng_.one_in(2) ? "\xe9" : "\xc9";
    if (wide_) {
      static const char *const wide[] = {
          E_ACUTE, E_ACUTE_UP, ZHE,    ZHE_UP,      ZHONG,    EURO, GRIN, FIVE_BYTE, DOTLESS_I,
          "i",     "I",        LONG_S, "s",         "S",      KELVIN, "k", TURNED_A, TURNED_A_UP};
      return rng_.pick(wide);
    }
    return rng_.one_in(2) ? "\xc3\xa9" : "\xc3\x89";
  }

  Rng &rng_;
  bool ere_, utf8_, backrefs_, wide_;
  int pieces_left_ = 0;  // pieces the pattern may still have
  int opened_ = 0;
  std::vector<int> closed_;  // numbers of the groups closed so far
};

// Subjects over the grammar's alphabet; now and then a long one (if
// allowed), a NUL, or (in C.UTF-8) a broken multi-byte sequence.  The
// wide alphabet adds the wide grammar's characters and text that is not
// UTF-8 of every kind, a subject's end inside a character among them.
std::string GenerateSubject(Rng &rng, bool utf8, bool allow_long, bool wide = false) {
  static const char *const pieces[] = {"a", "a", "a", "b", "b", "b", "c", "A", "B",
                                       "_", " ", "\n", "ab", "ba"};
  static const char *const high_c[] = {"\xe9", "\xc9", "\xc3\xa9"};
  static const char *const high_utf8[] = {"\xc3\xa9", "\xc3\xa9", "\xc3\x89", "\xc3", "\xa9"};
  const size_t n = rng.one_in(10) && allow_long ? 30 + rng.below(30) : rng.below(13);
  static const char *const high_wide[] = {
      E_ACUTE,    E_ACUTE_UP, ZHE,       ZHE_UP,     CYR_YA,   ZHONG,   WEN,        EURO,
      GRIN,       FIVE_BYTE,  SIX_BYTE,  ABOVE_MAX,  DOTLESS_I, DOTTED_I_UP, LONG_S, KELVIN,
      TURNED_A,   TURNED_A_UP, "i",      "I",        "s",      "S",     "k",        "K",
      IDEO_SPACE, ARABIC_3,   "\x80",    "\xbf",     "\xc3",   ZHONG_CUT, GRIN_CUT, OVERLONG_2,
      OVERLONG_3, SURROGATE,  "\xfe"};
  std::string s;
  if (wide) {
    while (s.size() < n) {
      if (rng.one_in(3))
        s += rng.pick(high_wide);
      else if (rng.one_in(80))
        s += '\0';
      else
        s += rng.pick(pieces);
    }
    // Now and then the subject ends inside a character.
    if (rng.one_in(6)) s += rng.one_in(2) ? ZHONG_CUT : "\xf0\x9f";
    return s;
  }
  while (s.size() < n) {
    if (rng.one_in(9))
      s += utf8 ? rng.pick(high_utf8) : rng.pick(high_c);
    else if (rng.one_in(80))
      s += '\0';
    else
      s += rng.pick(pieces);
  }
  return s;
}

void RunGenerated(const char *locale, uint64_t seed, bool wide = false) {
  ScopedLocale scope(locale);
  if (!scope.ok()) GTEST_SKIP() << "locale " << locale << " unavailable";
  const bool utf8 = strcmp(locale, "C") != 0;
  const Translation lower = Translation::Lowercase();
  const Translation folds_b = Translation({{'b', 'a'}, {0xe9, 'e'}});
  Rng rng{seed};
  int bad_patterns = 0;
  for (int i = 0; i < 120 && bad_patterns < 5; ++i) {
    const bool ere = !rng.one_in(4);
    Grammar grammar(rng, ere, utf8, rng.one_in(8), wide);
    const std::string pattern = grammar.Pattern();
    int cflags = (ere ? E : 0) | (rng.one_in(4) ? I : 0) | (rng.one_in(3) ? N : 0) |
                 (rng.one_in(8) ? REG_NOSUB : 0);
    const size_t budget = kBudgets[i % 3];

    ReferencePair posix(pattern, cflags);
    reg_syntax_t syntax = SyntaxForCflags(cflags).bits;
    if (rng.one_in(4)) {
      static const reg_syntax_t toggles[] = {RE_PERIOD_MATCHES_NEWLINE,
                                             RE_NONMATCHING_EXCLUDES_NEWLINE, RE_IGNORE_CASE,
                                             RE_NO_BACKREFS, RE_ANCHORS_ANYWHERE};
      syntax ^= rng.pick(toggles);
    }
    const char *table = nullptr;
    if (rng.one_in(5)) table = utf8 || rng.one_in(2) ? lower.get() : folds_b.get();
    ReferencePair buffer(pattern, Syntax{syntax}, table);
    buffer.SetBufferFields(rng.one_in(6), rng.one_in(6), !rng.one_in(3), rng.one_in(8));
    posix.SetBudget(budget);
    buffer.SetBudget(budget);

    for (int k = 0; k < 3; ++k) {
      // Under the one-byte budget every step rebuilds a state: long
      // subjects are left to LongSubjectsUnderTinyBudgets.
      const std::string subject = GenerateSubject(rng, utf8, budget != 1, wide);
      if (posix.ok()) RegexecShapes(posix, subject);
      if (buffer.ok()) BufferShapes(buffer, subject);
    }
    if (posix.differences() + buffer.differences() > 0) ++bad_patterns;
  }
  EXPECT_EQ(bad_patterns, 0);
}

TEST(StrategyTest, GeneratedPatternsInC) { RunGenerated("C", 101); }

TEST(StrategyTest, GeneratedPatternsInUtf8) { RunGenerated("C.UTF-8", 202); }

// The wide alphabet: characters of one to five bytes, unequal case pairs,
// non-ASCII brackets, text that is not UTF-8.
TEST(StrategyTest, GeneratedMultibytePatternsInUtf8) {
  RunGenerated("C.UTF-8", 303, true);
  RunGenerated("C.UTF-8", 404, true);
}

}  // namespace

#undef E_ACUTE
#undef E_ACUTE_UP
#undef ZHE
#undef ZHE_UP
#undef CYR_A
#undef CYR_YA
#undef CYR_YA_UP
#undef ZHONG
#undef WEN
#undef EURO
#undef GRIN
#undef DOTLESS_I
#undef DOTTED_I_UP
#undef LONG_S
#undef KELVIN
#undef TURNED_A
#undef TURNED_A_UP
#undef SHARP_S
#undef SHARP_S_UP
#undef MICRO
#undef MU_UP
#undef ARABIC_3
#undef IDEO_SPACE
#undef FIVE_BYTE
#undef SIX_BYTE
#undef ABOVE_MAX
#undef OVERLONG_2
#undef OVERLONG_3
#undef SURROGATE
#undef ZHONG_CUT
#undef GRIN_CUT
