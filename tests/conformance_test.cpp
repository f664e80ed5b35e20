// Conformance runner: public POSIX regex test data replayed through regcomp
// and regexec.
//
// Two line formats are read at run time from the shared conformance
// directory (never copied into this tree): the AT&T "testregex" files
// (att/*.dat: FLAGS PATTERN SUBJECT OUTCOME) and Henry Spencer's test set
// (spencer/*.in: PATTERN FLAGS SUBJECT [MATCH [SUBMATCHES]]).  Each line is
// turned into one case per syntax it names (basic, extended), run through
// the POSIX interface with its compile and execution flags, and judged:
// compile errors by their code, matches by the whole-match span and every
// listed sub-match.  Cases that use features outside the POSIX interface
// (other syntaxes, REG_STARTEND, REG_PEND, REG_NOSPEC, the BSD-only EMPTY
// error) are skipped and counted as such; the AT&T categorization groups
// are run and only their EXPECTED lines are judged, the others merely tell
// which category this engine falls into.
//
// A case id is "<dir>/<file>:<line>:<B|E>".  Cases whose outcome differs
// from the data because of how this engine is defined are listed, with the
// reason, in tests/conformance_expected_diffs.txt.  The test fails on every
// failing case that is not listed, and on every listed case that passes or
// no longer exists, so the list stays exact.  Pass, fail and skip counts
// are printed per file.  The data directory is the conformance/ folder of
// the project's shared data (../shared beside the repository, or
// POSRE_SHARED_DIR at configure time; POSRE_CONFORMANCE_DIR in the
// environment overrides both).  When it is missing the tests fail, unless
// POSRE_SKIP_MISSING_DATA=1 turns that into a skip (tests/support/data.h).
//
// Cost: a few hundred compiles and searches of short subjects, well under a
// second.  What it cannot do: the data checks only the POSIX interface in
// the C locale; the pattern-buffer interface and multibyte locales are
// covered by the unit tests and the fuzzers.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "regex.h"
#include "support/compiled.h"
#include "support/data.h"
#include "support/spans.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Locations.
// ---------------------------------------------------------------------------

fs::path ConformanceDir() {
  if (const char *env = getenv("POSRE_CONFORMANCE_DIR"); env && *env)
    return fs::path(env);
  return posre_test::SharedDataDir() / "conformance";
}

fs::path ExpectedDiffsPath() {
#ifdef POSRE_SOURCE_DIR
  return fs::path(POSRE_SOURCE_DIR) / "tests" /
         "conformance_expected_diffs.txt";
#else
  return fs::path(__FILE__).parent_path() / "conformance_expected_diffs.txt";
#endif
}

// ---------------------------------------------------------------------------
// Small helpers.
// ---------------------------------------------------------------------------

// Splits on runs of TAB characters; leading tabs give no empty field.
std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == '\t') ++i;
    if (i >= line.size()) break;
    size_t j = line.find('\t', i);
    if (j == std::string::npos) j = line.size();
    fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

// Printable form of a pattern or subject for failure messages.
std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const std::map<std::string, int> &ErrorCodes() {
  static const std::map<std::string, int> codes = {
      {"NOMATCH", REG_NOMATCH}, {"BADPAT", REG_BADPAT},
      {"ECOLLATE", REG_ECOLLATE}, {"ECTYPE", REG_ECTYPE},
      {"EESCAPE", REG_EESCAPE}, {"ESUBREG", REG_ESUBREG},
      {"EBRACK", REG_EBRACK}, {"EPAREN", REG_EPAREN},
      {"EBRACE", REG_EBRACE}, {"BADBR", REG_BADBR},
      {"ERANGE", REG_ERANGE}, {"ESPACE", REG_ESPACE},
      {"BADRPT", REG_BADRPT}, {"EEND", REG_EEND},
      {"ESIZE", REG_ESIZE}, {"ERPAREN", REG_ERPAREN},
  };
  return codes;
}

std::string CodeName(int code) {
  if (code == 0) return "success";
  for (const auto &[name, value] : ErrorCodes())
    if (value == code) return name;
  return "code " + std::to_string(code);
}

std::string FlagsText(int cflags, int eflags) {
  std::string s = (cflags & REG_EXTENDED) ? "REG_EXTENDED" : "basic";
  if (cflags & REG_ICASE) s += "|REG_ICASE";
  if (cflags & REG_NEWLINE) s += "|REG_NEWLINE";
  if (cflags & REG_NOSUB) s += "|REG_NOSUB";
  if (eflags & REG_NOTBOL) s += " eflags REG_NOTBOL";
  if (eflags & REG_NOTEOL) s += (eflags & REG_NOTBOL) ? "|REG_NOTEOL"
                                                      : " eflags REG_NOTEOL";
  return s;
}

// ---------------------------------------------------------------------------
// One compile-and-search of the POSIX interface.
// ---------------------------------------------------------------------------

struct Run {
  int compile_code = 0;            // regcomp's result
  bool matched = false;            // regexec returned 0
  std::vector<regmatch_t> pmatch;  // nmatch entries as regexec left them
};

Run RunPosix(const std::string &pattern, int cflags, const std::string &subject,
             int eflags, size_t nmatch) {
  Run r;
  posre_test::Compiled re(pattern, cflags);
  r.compile_code = re.code();
  if (!re.ok()) return r;
  r.pmatch.assign(nmatch, regmatch_t{-2, -2});
  r.matched = regexec(re.get(), subject.c_str(), nmatch,
                      nmatch ? r.pmatch.data() : nullptr, eflags) == 0;
  return r;
}

// The spans a regexec left, for failure messages.
std::string SpansText(const std::vector<regmatch_t> &pm) {
  return pm.empty() ? "a match" : posre_test::ShowSpans(pm.data(), pm.size());
}

// One case after parsing: what to run and what to expect.
struct Case {
  std::string id;       // "<dir>/<file>:<line>:<B|E>"
  std::string pattern;  // after escape expansion or letter rewriting
  std::string subject;
  int cflags = 0;
  int eflags = 0;
  // Expectation.  Exactly one of: compile error, no match, match.
  std::optional<int> error;  // expected regcomp code
  bool expect_match = false;
  size_t nmatch = 1;
  // AT&T: spans to compare (pmatch[k] for k < spans.size()); empty with
  // expect_match means "matches, positions not checked".
  std::vector<regmatch_t> spans;
  // Spencer: expected texts instead of spans.
  bool spencer = false;
  std::string raw_subject;                  // before letter rewriting
  std::string whole_text;                   // field 4
  std::optional<std::vector<std::string>> sub_texts;  // field 5
};

// Checks a Spencer expectation text against one regmatch_t; "" when it
// holds, else what is wrong.
std::string CheckSpencerText(const std::string &raw_subject,
                             const std::string &want, const regmatch_t &m,
                             const char *what) {
  std::string where = std::string(what) + " " + posre_test::ShowSpans(&m, 1);
  if (want == "-") {
    if (m.rm_so != -1 || m.rm_eo != -1)
      return where + " matched, expected unmatched";
    return "";
  }
  if (m.rm_so < 0 || m.rm_eo < m.rm_so ||
      static_cast<size_t>(m.rm_eo) > raw_subject.size())
    return where + " is not a valid span, expected " + Quote(want);
  if (!want.empty() && want[0] == '@') {
    std::string at = want.substr(1);
    if (m.rm_so != m.rm_eo) return where + " is not empty, expected " + want;
    if (at.empty()) {
      if (static_cast<size_t>(m.rm_so) != raw_subject.size())
        return where + " is not at the subject's end";
      return "";
    }
    if (raw_subject.compare(m.rm_so, at.size(), at) != 0)
      return where + " is not before " + Quote(at);
    return "";
  }
  std::string got = raw_subject.substr(m.rm_so, m.rm_eo - m.rm_so);
  if (got != want)
    return where + " covers " + Quote(got) + ", expected " + Quote(want);
  return "";
}

// Runs a case; returns "" when it passes, else a description.
std::string Judge(const Case &c) {
  size_t nmatch = (c.cflags & REG_NOSUB) ? 0 : c.nmatch;
  Run r = RunPosix(c.pattern, c.cflags, c.subject, c.eflags, nmatch);
  std::string head = "pattern " + Quote(c.pattern) + " subject " +
                     Quote(c.subject) + " flags " +
                     FlagsText(c.cflags, c.eflags) + ": ";
  if (c.error) {
    if (r.compile_code == *c.error) return "";
    return head + "expected compile error " + CodeName(*c.error) + ", got " +
           CodeName(r.compile_code);
  }
  if (r.compile_code != 0)
    return head + "compile failed with " + CodeName(r.compile_code);
  if (!c.expect_match) {
    if (!r.matched) return "";
    return head + "expected no match, got " + SpansText(r.pmatch);
  }
  if (!r.matched) return head + "expected a match, got none";
  if (nmatch == 0) return "";
  if (!c.spencer) {
    for (size_t k = 0; k < c.spans.size() && k < r.pmatch.size(); ++k)
      if (r.pmatch[k].rm_so != c.spans[k].rm_so ||
          r.pmatch[k].rm_eo != c.spans[k].rm_eo)
        return head + "expected " + SpansText(c.spans) + ", got " +
               SpansText(r.pmatch);
    return "";
  }
  std::string err = CheckSpencerText(c.raw_subject, c.whole_text, r.pmatch[0],
                                     "match");
  if (!err.empty()) return head + err;
  if (c.sub_texts) {
    for (size_t k = 1; k < r.pmatch.size(); ++k) {
      std::string want =
          k - 1 < c.sub_texts->size() ? (*c.sub_texts)[k - 1] : "-";
      std::string what = "group " + std::to_string(k);
      err = CheckSpencerText(c.raw_subject, want, r.pmatch[k], what.c_str());
      if (!err.empty()) return head + err;
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Per-file bookkeeping.
// ---------------------------------------------------------------------------

struct Tally {
  int passed = 0;
  int failed = 0;           // failures not listed as expected
  int expected_failed = 0;  // failures listed as expected
  int skipped = 0;
};

class ExpectedDiffs {
 public:
  // Loads "<id> <reason>" lines; '#' starts a comment line.
  explicit ExpectedDiffs(const fs::path &path) {
    std::ifstream in(path);
    if (!in) {
      load_error_ = "cannot read " + path.string();
      return;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      size_t b = line.find_first_not_of(" \t");
      if (b == std::string::npos || line[b] == '#') continue;
      size_t e = line.find_first_of(" \t", b);
      std::string id = line.substr(b, e == std::string::npos ? e : e - b);
      std::string reason;
      if (e != std::string::npos) {
        size_t r = line.find_first_not_of(" \t", e);
        if (r != std::string::npos) reason = line.substr(r);
      }
      if (reason.empty())
        load_error_ += path.filename().string() + ":" +
                       std::to_string(lineno) + ": entry without a reason\n";
      if (!entries_.emplace(id, reason).second)
        load_error_ += path.filename().string() + ":" +
                       std::to_string(lineno) + ": duplicate entry " + id +
                       "\n";
    }
  }

  const std::string &load_error() const { return load_error_; }
  bool Listed(const std::string &id) const { return entries_.count(id) != 0; }
  void MarkSeen(const std::string &id) { seen_.insert(id); }

  // Entries of files under `prefix` that no case produced.
  std::vector<std::string> Unseen(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &[id, reason] : entries_)
      if (id.compare(0, prefix.size(), prefix) == 0 && !seen_.count(id))
        out.push_back(id);
    return out;
  }

 private:
  std::map<std::string, std::string> entries_;
  std::set<std::string> seen_;
  std::string load_error_;
};

// Collects the outcome of every case of one data directory and reports
// the failures that the test must flag.
class Reporter {
 public:
  explicit Reporter(ExpectedDiffs &diffs) : diffs_(diffs) {}

  void Record(const std::string &file, const Case &c) {
    Tally &t = tallies_[file];
    std::string err = Judge(c);
    bool listed = diffs_.Listed(c.id);
    diffs_.MarkSeen(c.id);
    if (err.empty()) {
      ++t.passed;
      if (listed)
        problems_.push_back(c.id +
                            ": listed as an expected difference but passes; "
                            "remove it from conformance_expected_diffs.txt");
    } else if (listed) {
      ++t.expected_failed;
    } else {
      ++t.failed;
      problems_.push_back(c.id + ": " + err);
    }
  }

  void Skip(const std::string &file) { ++tallies_[file].skipped; }
  void Touch(const std::string &file) { tallies_[file]; }
  void Problem(const std::string &text) { problems_.push_back(text); }

  // Prints the per-file counts and returns the collected problems.
  std::vector<std::string> Finish(const std::string &prefix) {
    for (const auto &[file, t] : tallies_)
      printf("[conformance] %s: %d passed, %d failed (%d of them expected "
             "differences), %d skipped\n",
             file.c_str(), t.passed, t.failed + t.expected_failed,
             t.expected_failed, t.skipped);
    for (const auto &id : diffs_.Unseen(prefix))
      problems_.push_back(id + ": listed as an expected difference but no "
                               "such case exists");
    return problems_;
  }

 private:
  ExpectedDiffs &diffs_;
  std::map<std::string, Tally> tallies_;
  std::vector<std::string> problems_;
};

std::vector<fs::path> DataFiles(const fs::path &dir, const char *ext) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == ext)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> ReadLines(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// AT&T testregex format.
// ---------------------------------------------------------------------------

// Expands the C escapes of a field under the '$' flag.
std::string ExpandEscapes(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\033'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && isxdigit(
                                                static_cast<unsigned char>(s[i + 1]))) {
          char h = s[++i];
          v = v * 16 + (isdigit(static_cast<unsigned char>(h))
                            ? h - '0'
                            : (tolower(static_cast<unsigned char>(h)) - 'a' + 10));
          ++n;
        }
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0', n = 1;
          while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            v = v * 8 + (s[++i] - '0');
            ++n;
          }
          out += static_cast<char>(v);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Parses "(0,3)(?,?)..." into spans; false when the text is not a list.
bool ParseSpans(const std::string &text, std::vector<regmatch_t> *spans) {
  size_t i = 0;
  auto num = [&](regoff_t *out) {
    if (i < text.size() && text[i] == '?') {
      ++i;
      *out = -1;
      return true;
    }
    size_t b = i;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (b == i) return false;
    *out = static_cast<regoff_t>(std::stol(text.substr(b, i - b)));
    return true;
  };
  while (i < text.size()) {
    regmatch_t m;
    if (text[i++] != '(' || !num(&m.rm_so) || i >= text.size() ||
        text[i++] != ',' || !num(&m.rm_eo) || i >= text.size() ||
        text[i++] != ')')
      return false;
    spans->push_back(m);
  }
  return !spans->empty();
}

// The known fault of att/basic.dat: "a[-]?c" on "ac" lists a match end
// past the subject.  The case is checked against the correct span.
void CorrectKnownDataFaults(const std::string &file, Case *c) {
  if (file == "att/basic.dat" && c->pattern == "a[-]?c" && c->subject == "ac" &&
      c->spans.size() == 1 && c->spans[0].rm_so == 0 && c->spans[0].rm_eo == 3)
    c->spans[0].rm_eo = 2;
}

// Builds the cases of one AT&T line for the syntax letter `syntax` ('B' or
// 'E').  Returns false when the line's flags name something that this
// interface cannot express.
bool BuildAttCase(const std::string &file, int lineno, char syntax,
                  const std::string &flags, std::string pattern,
                  std::string subject, const std::string &outcome, Case *c) {
  c->id = file + ":" + std::to_string(lineno) + ":" + syntax;
  c->cflags = syntax == 'E' ? REG_EXTENDED : 0;
  bool expand = false;
  for (char f : flags) {
    switch (f) {
      case 'B': case 'E': case 'L': case 'A': case 'S': case 'K': break;
      case 'i': c->cflags |= REG_ICASE; break;
      case 'n': c->cflags |= REG_NEWLINE; break;
      case 'w': c->cflags |= REG_NOSUB; break;
      case 'b': c->eflags |= REG_NOTBOL; break;
      case 'e': c->eflags |= REG_NOTEOL; break;
      case '$': expand = true; break;
      default:
        if (!isdigit(static_cast<unsigned char>(f))) return false;
    }
  }
  if (subject == "NULL") subject.clear();
  if (expand) {
    pattern = ExpandEscapes(pattern);
    subject = ExpandEscapes(subject);
  }
  // The POSIX interface takes NUL-terminated strings.
  if (pattern.find('\0') != std::string::npos ||
      subject.find('\0') != std::string::npos)
    return false;
  c->pattern = pattern;
  c->subject = subject;
  if (outcome == "NOMATCH") {
    c->expect_match = false;
  } else if (outcome == "OK") {
    c->expect_match = true;
  } else if (!outcome.empty() && outcome[0] == '(') {
    if (!ParseSpans(outcome, &c->spans)) return false;
    c->expect_match = true;
    c->nmatch = c->spans.size();
  } else {
    auto it = ErrorCodes().find(outcome);
    if (it == ErrorCodes().end()) return false;
    c->error = it->second;
  }
  if (c->expect_match && c->spans.empty()) c->nmatch = 1;
  CorrectKnownDataFaults(file, c);
  return true;
}

// Runs every line of one AT&T file.
void RunAttFile(const fs::path &path, const std::string &file,
                Reporter *rep) {
  rep->Touch(file);
  std::string previous_pattern;
  bool skipping_block = false;  // inside a "{" block whose probe failed
  // Categorization group in progress: its first passing alternative.
  bool in_group = false;
  int group_line = 0;
  std::string group_category;
  // `fallback` is the label of the ';' line: what no match means.
  auto close_group = [&](const std::string &fallback) {
    if (in_group)
      printf("[conformance] %s:%d: category %s\n", file.c_str(), group_line,
             !group_category.empty() ? group_category.c_str()
             : !fallback.empty()     ? fallback.c_str()
                                     : "(no alternative matched)");
    in_group = false;
    group_category.clear();
  };
  const auto lines = ReadLines(path);
  for (size_t n = 0; n < lines.size(); ++n) {
    int lineno = static_cast<int>(n + 1);
    auto fields = SplitTabs(lines[n]);
    if (fields.empty()) continue;
    std::string flags = fields[0];
    if (flags.rfind("NOTE", 0) == 0 || flags[0] == '#') continue;
    if (flags[0] == '}') {
      skipping_block = false;
      continue;
    }
    if (flags[0] == ';') {
      close_group(fields.size() > 1 ? fields.back() : "");
      continue;
    }
    char lead = 0;  // '{', '?', '|' or 0
    if (flags[0] == '{' || flags[0] == '?' || flags[0] == '|') {
      lead = flags[0];
      flags = flags.substr(1);
    } else if (flags[0] == ':') {
      size_t e = flags.find(':', 1);
      if (e == std::string::npos) continue;
      flags = flags.substr(e + 1);
    }
    if (lead == '?') {
      close_group("");
      in_group = true;
      group_line = lineno;
    }
    if (skipping_block) {
      rep->Skip(file);
      continue;
    }
    if (fields.size() < 4) {
      rep->Problem(file + ":" + std::to_string(lineno) +
                   ": line has fewer than four fields");
      continue;
    }
    std::string pattern = fields[1] == "SAME" ? previous_pattern : fields[1];
    previous_pattern = pattern;
    std::string comment = fields.size() > 4 ? fields[4] : "";
    bool informative = (lead == '?' || lead == '|') &&
                       comment.find("EXPECTED") == std::string::npos;

    std::vector<char> syntaxes;
    for (char f : flags)
      if (f == 'B' || f == 'E') syntaxes.push_back(f);
    if (syntaxes.empty()) {
      if (lead == '{') skipping_block = true;  // probe we cannot run
      rep->Skip(file);
      continue;
    }
    bool probe_ok = true;
    for (char syntax : syntaxes) {
      Case c;
      if (!BuildAttCase(file, lineno, syntax, flags, pattern, fields[2],
                        fields[3], &c)) {
        rep->Skip(file);
        probe_ok = false;
        continue;
      }
      if (informative) {
        if (in_group && group_category.empty() && Judge(c).empty())
          group_category = comment;
        continue;
      }
      if (lead == '{' && !Judge(c).empty()) {
        probe_ok = false;
        rep->Skip(file);
        continue;
      }
      if (in_group && group_category.empty() && Judge(c).empty())
        group_category = comment;
      rep->Record(file, c);
    }
    if (lead == '{' && !probe_ok) {
      printf("[conformance] %s:%d: optional feature block skipped (%s)\n",
             file.c_str(), lineno, comment.c_str());
      skipping_block = true;
    }
  }
  close_group("");
}

// ---------------------------------------------------------------------------
// Spencer format.
// ---------------------------------------------------------------------------

// N, T, S, Z become newline, TAB, space and NUL.
std::string RewriteLetters(const std::string &s) {
  std::string out = s;
  for (char &c : out) {
    switch (c) {
      case 'N': c = '\n'; break;
      case 'T': c = '\t'; break;
      case 'S': c = ' '; break;
      case 'Z': c = '\0'; break;
      default: break;
    }
  }
  return out;
}

std::string Unquote(const std::string &field) {
  return field == "\"\"" ? std::string() : field;
}

std::vector<std::string> SplitCommas(const std::string &s) {
  std::vector<std::string> parts;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(',', b);
    parts.push_back(s.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return parts;
}

void RunSpencerFile(const fs::path &path, const std::string &file,
                    Reporter *rep) {
  rep->Touch(file);
  const auto lines = ReadLines(path);
  for (size_t n = 0; n < lines.size(); ++n) {
    int lineno = static_cast<int>(n + 1);
    const std::string &line = lines[n];
    if (line.empty() || line[0] == '#') continue;
    auto fields = SplitTabs(line);
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      rep->Problem(file + ":" + std::to_string(lineno) +
                   ": line has fewer than three fields");
      continue;
    }
    const std::string &flags = fields[1];
    bool compile_error = flags.find('C') != std::string::npos;
    // BSD extensions, and the BSD-only EMPTY error.
    if (flags.find_first_of("#pm") != std::string::npos ||
        (compile_error && fields[2] == "EMPTY")) {
      rep->Skip(file);
      if (flags.find('&') != std::string::npos) rep->Skip(file);
      continue;
    }
    std::vector<char> syntaxes;
    if (flags.find('&') != std::string::npos) {
      syntaxes = {'E', 'B'};
    } else {
      syntaxes = {flags.find('b') != std::string::npos ? 'B' : 'E'};
    }
    for (char syntax : syntaxes) {
      Case c;
      c.spencer = true;
      c.id = file + ":" + std::to_string(lineno) + ":" + syntax;
      c.cflags = syntax == 'E' ? REG_EXTENDED : 0;
      for (char f : flags) {
        if (f == 'i') c.cflags |= REG_ICASE;
        if (f == 'n') c.cflags |= REG_NEWLINE;
        if (f == 's') c.cflags |= REG_NOSUB;
        if (f == '^') c.eflags |= REG_NOTBOL;
        if (f == '$') c.eflags |= REG_NOTEOL;
      }
      // A NUL ends a C string.
      std::string pattern = RewriteLetters(Unquote(fields[0]));
      c.pattern = pattern.substr(0, pattern.find('\0'));
      if (compile_error) {
        auto it = ErrorCodes().find(fields[2]);
        if (it == ErrorCodes().end()) {
          rep->Problem(c.id + ": unknown error name " + fields[2]);
          continue;
        }
        c.error = it->second;
        rep->Record(file, c);
        continue;
      }
      c.raw_subject = Unquote(fields[2]);
      std::string subject = RewriteLetters(c.raw_subject);
      c.subject = subject.substr(0, subject.find('\0'));
      c.raw_subject = c.raw_subject.substr(0, c.subject.size());
      c.nmatch = 10;
      if (fields.size() >= 4) {
        c.expect_match = true;
        c.whole_text = Unquote(fields[3]);
        if (fields.size() >= 5)
          c.sub_texts = SplitCommas(Unquote(fields[4]));
      }
      rep->Record(file, c);
    }
  }
}

// ---------------------------------------------------------------------------
// The tests.
// ---------------------------------------------------------------------------

std::string JoinProblems(const std::vector<std::string> &problems) {
  std::string s;
  for (const auto &p : problems) s += "  " + p + "\n";
  return s;
}

class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ConformanceDir();
    POSRE_REQUIRE_DATA(dir_);
  }
  fs::path dir_;
};

TEST_F(Conformance, AttTestregexData) {
  ExpectedDiffs diffs(ExpectedDiffsPath());
  ASSERT_EQ(diffs.load_error(), "");
  Reporter rep(diffs);
  auto files = DataFiles(dir_ / "att", ".dat");
  ASSERT_FALSE(files.empty()) << "no att/*.dat under " << dir_;
  for (const auto &path : files)
    RunAttFile(path, "att/" + path.filename().string(), &rep);
  auto problems = rep.Finish("att/");
  EXPECT_TRUE(problems.empty())
      << problems.size() << " unexpected result(s):\n" << JoinProblems(problems);
}

TEST_F(Conformance, SpencerData) {
  ExpectedDiffs diffs(ExpectedDiffsPath());
  ASSERT_EQ(diffs.load_error(), "");
  Reporter rep(diffs);
  auto files = DataFiles(dir_ / "spencer", ".in");
  ASSERT_FALSE(files.empty()) << "no spencer/*.in under " << dir_;
  for (const auto &path : files)
    RunSpencerFile(path, "spencer/" + path.filename().string(), &rep);
  auto problems = rep.Finish("spencer/");
  EXPECT_TRUE(problems.empty())
      << problems.size() << " unexpected result(s):\n" << JoinProblems(problems);
}

// The runner's own parsing, on lines written here, so that a parsing slip
// cannot hide behind the data.
TEST(ConformanceFormat, ParsesFieldsSpansAndEscapes) {
  EXPECT_EQ(SplitTabs("BE\t\ta\t\tb\t(0,1)"),
            (std::vector<std::string>{"BE", "a", "b", "(0,1)"}));
  std::vector<regmatch_t> spans;
  ASSERT_TRUE(ParseSpans("(0,3)(?,?)(12,14)", &spans));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].rm_so, -1);
  EXPECT_EQ(spans[2].rm_eo, 14);
  spans.clear();
  EXPECT_FALSE(ParseSpans("(0,3", &spans));
  EXPECT_EQ(ExpandEscapes("\\n\\x01\\xff\\\\a\\101"),
            std::string("\n\x01\xff\\aA"));
  EXPECT_EQ(RewriteLetters("aNbTcSd"), "a\nb\tc d");
  EXPECT_EQ(SplitCommas("a,-,@b"), (std::vector<std::string>{"a", "-", "@b"}));
  regmatch_t m{2, 2};
  EXPECT_EQ(CheckSpencerText("aNNb", "@Nb", m, "match"), "");
  EXPECT_NE(CheckSpencerText("aNNb", "@b", m, "match"), "");
  m = {4, 4};
  EXPECT_EQ(CheckSpencerText("aNNb", "@", m, "match"), "");
  m = {1, 2};
  EXPECT_EQ(CheckSpencerText("abc", "b", m, "match"), "");
  EXPECT_NE(CheckSpencerText("abc", "-", m, "match"), "");
}

}  // namespace
