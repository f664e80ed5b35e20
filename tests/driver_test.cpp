// Black-box tests of the posre-driver program.
//
// Each test writes an input file into a private temporary directory, runs
// the driver binary with posix_spawn (standard output and standard error
// redirected to separate files), waits for it and checks the exit status,
// the exact error text and the printed match lines.  Standard output is
// parsed into the 28 sections the driver prints (one heading per run,
// seven expressions times four runs), so a check can name the lines one
// run reported in order.  What is covered: the argument and loading
// failures, the empty file, the conversion check, line delimiting (two
// matches on a line, a last line without newline, NUL bytes), the order of
// forward and backward reporting, ASCII-only case folding, and the sample
// text agreeing with the built-in counts.
//
// The binary's path comes from POSRE_DRIVER_PATH (set by the build to the
// driver target's file); without it every test is skipped.  The sample's
// path comes from POSRE_SAMPLE_PATH, or is found next to this source; a
// missing sample fails its tests (POSRE_SKIP_MISSING_DATA=1 skips them).
// Each test costs one process start and, when the engine is involved, the
// driver's 28 runs over a few bytes.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/data.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

#ifdef POSRE_DRIVER_PATH
constexpr const char *kDriverPath = POSRE_DRIVER_PATH;
#else
constexpr const char *kDriverPath = "";
#endif

fs::path SamplePath() {
#ifdef POSRE_SAMPLE_PATH
  return fs::path(POSRE_SAMPLE_PATH);
#else
  return fs::path(__FILE__).parent_path().parent_path() / "driver" /
         "sample.txt";
#endif
}

// The expressions in the order the driver runs them, with its counts.
struct Expression {
  std::string text;
  int expected;
  int expected_icase;
};

const std::vector<Expression> &Expressions() {
  static const std::vector<Expression> expressions = {
      {"[\xe4\xe1\xe0\xe2\xe9\xe8\xea\xed\xec\xee\xf1\xf6\xf3\xf2\xf4\xfc\xfa"
       "\xf9\xfb]",
       2, 2},
      {"P.lno", 2, 3},
      {"P.\\{1\\}lno", 2, 3},
      {"P.*lno", 3, 44},
      {"[\xe4\xe1\xe0\xe2]", 0, 0},
      {"Vastrelm", 2, 2},
      {".Vastrelm", 2, 2},
  };
  return expressions;
}

// The four runs of one expression, in output order.
enum Run { kForward = 0, kForwardIcase, kBackward, kBackwardIcase, kRuns };

std::string Heading(const std::string &expr, int run) {
  static const char *const kSuffix[kRuns] = {
      "\" with 8-bit locale",
      "\" with 8-bit locale, case insensitive",
      "\" backwards with 8-bit locale",
      "\" backwards with 8-bit locale, case insensitive",
  };
  return "Test \"" + expr + kSuffix[run];
}

// Everything the driver prints when no run finds a match.
std::string AllHeadings() {
  std::string out;
  for (const Expression &e : Expressions())
    for (int run = 0; run < kRuns; ++run) {
      out += '\n';
      out += Heading(e.text, run);
      out += '\n';
    }
  return out;
}

struct Section {
  std::string heading;
  std::vector<std::string> lines;
};

// Splits standard output into its sections.  Returns nothing (and records
// a test failure) when the text is not a sequence of "\nHEADING\n" blocks
// with correctly numbered "match N: \"LINE\"" lines.
std::optional<std::vector<Section>> ParseSections(const std::string &out) {
  std::vector<std::string> rows;
  std::string::size_type pos = 0;
  while (pos < out.size()) {
    std::string::size_type nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "output does not end with a newline";
      return std::nullopt;
    }
    rows.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }

  std::vector<Section> sections;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string &row = rows[i];
    if (row.empty() && i + 1 < rows.size() &&
        rows[i + 1].rfind("Test \"", 0) == 0) {
      sections.push_back({rows[++i], {}});
      continue;
    }
    const std::string prefix =
        "match " +
        std::to_string(sections.empty() ? std::size_t{1}
                                        : sections.back().lines.size() + 1) +
        ": \"";
    if (sections.empty() || row.rfind(prefix, 0) != 0 ||
        row.size() < prefix.size() + 1 || row.back() != '"') {
      ADD_FAILURE() << "unexpected output row " << i << ": " << row;
      return std::nullopt;
    }
    sections.back().lines.push_back(
        row.substr(prefix.size(), row.size() - prefix.size() - 1));
  }
  return sections;
}

struct RunResult {
  bool exited = false;  // false: killed by a signal
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  ASSERT_TRUE(out.good()) << path;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDriverPath[0] == '\0')
      GTEST_SKIP() << "POSRE_DRIVER_PATH is not defined by the build";
    std::string templ =
        (fs::temp_directory_path() / "posre-driver-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir_ = templ;
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Runs the driver with ARGS after its own name.
  RunResult Run(const std::vector<std::string> &args) {
    RunResult result;
    const fs::path out_path = dir_ / "stdout";
    const fs::path err_path = dir_ / "stderr";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    if (out_fd < 0 || err_fd < 0)
      return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    std::vector<std::string> storage;
    storage.push_back(kDriverPath);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, kDriverPath, &actions, nullptr, argv.data(),
                         environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    EXPECT_EQ(rc, 0) << "cannot start " << kDriverPath << ": "
                     << strerror(rc);
    if (rc != 0)
      return result;

    int wstatus;
    while (waitpid(pid, &wstatus, 0) == -1) {
      if (errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        return result;
      }
    }
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    return result;
  }

  // Writes CONTENTS to a file named NAME in the test directory and runs
  // the driver on it.
  RunResult RunOn(const std::string &contents,
                  const std::string &name = "input.txt") {
    const fs::path path = dir_ / name;
    WriteFile(path, contents);
    return Run({path.string()});
  }

  // The error(3) prefix: the program name as it was invoked.
  static std::string Prefix() { return std::string(kDriverPath) + ": "; }

  fs::path dir_;
};

TEST_F(DriverTest, NoArgumentExitsOneWithoutOutput) {
  RunResult r = Run({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(DriverTest, UnopenableFileNamesOnlyTheLastComponent) {
  const fs::path missing = dir_ / "no-such-dir" / "absent.txt";
  RunResult r = Run({missing.string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            Prefix() + "cannot open absent.txt: " + strerror(ENOENT) + "\n");
}

TEST_F(DriverTest, UnreadableDirectoryIsNotReadEntirely) {
  const fs::path sub = dir_ / "a-directory";
  ASSERT_TRUE(fs::create_directory(sub));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  if (st.st_size == 0)
    GTEST_SKIP() << "this file system reports directories as empty";
  RunResult r = Run({sub.string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Prefix() + "cannot read entire file\n");
}

TEST_F(DriverTest, FileBeyondOffsetRangeIsRefusedBeforeLoading) {
  // 2^31 bytes: one more than a regoff_t offset can reach.  The file is
  // sparse, and the driver refuses it from its size alone.
  const fs::path big = dir_ / "big.bin";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  int rc = ftruncate(fd, off_t{1} << 31);
  close(fd);
  if (rc != 0)
    GTEST_SKIP() << "cannot create a sparse 2 GiB file: " << strerror(errno);
  RunResult r = Run({big.string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Prefix() + "cannot read entire file: " + strerror(EFBIG) +
                       "\n");
}

TEST_F(DriverTest, HighBytesOnlyCannotBeConverted) {
  // Each byte 0x80-0xFF needs two UTF-8 bytes: one more than the room the
  // driver gives the copy.
  std::string contents;
  for (int b = 0x80; b <= 0xff; ++b)
    contents += static_cast<char>(b);
  RunResult r = RunOn(contents);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Prefix() + "cannot convert buffer: " + strerror(E2BIG) +
                       "\n");
}

TEST_F(DriverTest, MostlyHighBytesStillConvert) {
  // One ASCII byte among the high ones leaves exactly enough room.
  std::string contents = "\n";
  for (int b = 0x80; b <= 0xff; ++b)
    contents += static_cast<char>(b);
  RunResult r = RunOn(contents);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);  // the counts do not agree
  EXPECT_EQ(r.err, "");
  auto sections = ParseSections(r.out);
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(sections->size(), Expressions().size() * kRuns);
}

TEST_F(DriverTest, EmptyFilePrintsEveryHeadingAndFails) {
  RunResult r = RunOn("");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, AllHeadings());
}

// The lines each of the four runs of one expression should report, in
// output order (forward runs top to bottom, backward runs bottom to top).
struct RunExpectation {
  std::string expr;
  std::vector<std::string> forward, forward_icase, backward, backward_icase;
};

struct ReportCase {
  const char *name;
  std::string contents;
  std::vector<RunExpectation> expectations;
};

// Expectation for an expression whose four runs all report LINES, the
// backward runs in reverse order.
RunExpectation Same(const std::string &expr, std::vector<std::string> lines) {
  std::vector<std::string> reversed(lines.rbegin(), lines.rend());
  return {expr, lines, lines, reversed, reversed};
}

const ReportCase kReportCases[] = {
    {"TwoMatchesOnOneLinePrintedOnce",
     "x Vastrelm y Vastrelm\n",
     {Same("Vastrelm", {"x Vastrelm y Vastrelm"}),
      Same(".Vastrelm", {"x Vastrelm y Vastrelm"})}},
    {"ForwardTopToBottomBackwardBottomToTop",
     "first Vastrelm\nplain line\nsecond Vastrelm\n",
     {Same("Vastrelm", {"first Vastrelm", "second Vastrelm"})}},
    {"MatchAtBufferStart",
     "Vastrelm opens the file\nnothing here\n",
     {Same("Vastrelm", {"Vastrelm opens the file"}), Same(".Vastrelm", {})}},
    {"LastLineWithoutNewline",
     "head line\ntail Vastrelm",
     {Same("Vastrelm", {"tail Vastrelm"})}},
    {"EmptyLinesAroundMatch",
     "\n\nVastrelm\n\n",
     {Same("Vastrelm", {"Vastrelm"}), Same(".Vastrelm", {})}},
    {"NulEndsThePrintedLine",
     "one Vastrelm\0two\nthree Vastrelm\n"s,
     {Same("Vastrelm", {"one Vastrelm", "three Vastrelm"})}},
    {"NulEndsTheForwardSubject",
     // The first forward search sees only "one" and ends the run; the
     // backward search sees the whole buffer, and the printed line stops
     // at the NUL.
     "one\0two Vastrelm\n"s,
     {{"Vastrelm", {}, {}, {"one"}, {"one"}}}},
    {"CaseFoldingCoversAsciiLetters",
     "VASTRELM shouts\npOlno and PALNO\n",
     {{"Vastrelm", {}, {"VASTRELM shouts"}, {}, {"VASTRELM shouts"}},
      {"P.lno", {}, {"pOlno and PALNO"}, {}, {"pOlno and PALNO"}}}},
    {"CaseFoldingLeavesLatin1Alone",
     "\xc9" "COLE\ncaf\xe9\n\xc4RGER\n",
     {Same(Expressions()[0].text, {"caf\xe9"}),
      Same(Expressions()[4].text, {})}},
    {"PeriodDoesNotCrossNewline",
     "P\nlno\nPxlno\n",
     {Same("P.lno", {"Pxlno"}), Same("P.*lno", {"Pxlno"})}},
};

class DriverReportTest : public DriverTest,
                         public ::testing::WithParamInterface<ReportCase> {};

TEST_P(DriverReportTest, ReportsLinesOfEachRun) {
  const ReportCase &c = GetParam();
  RunResult r = RunOn(c.contents);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  auto sections = ParseSections(r.out);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), Expressions().size() * kRuns);

  for (const RunExpectation &want : c.expectations) {
    std::size_t e = 0;
    while (e < Expressions().size() && Expressions()[e].text != want.expr)
      ++e;
    ASSERT_LT(e, Expressions().size()) << "not a driver expression";
    const std::vector<std::string> *lines[kRuns] = {
        &want.forward, &want.forward_icase, &want.backward,
        &want.backward_icase};
    for (int run = 0; run < kRuns; ++run) {
      const Section &s = (*sections)[e * kRuns + run];
      EXPECT_EQ(s.heading, Heading(want.expr, run));
      EXPECT_EQ(s.lines, *lines[run]) << s.heading;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DriverReportTest, ::testing::ValuesIn(kReportCases),
    [](const ::testing::TestParamInfo<ReportCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(DriverTest, SampleAgreesWithEveryCount) {
  const fs::path sample = SamplePath();
  POSRE_REQUIRE_DATA(sample);
  RunResult r = Run({sample.string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, "");
  auto sections = ParseSections(r.out);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), Expressions().size() * kRuns);
  for (std::size_t e = 0; e < Expressions().size(); ++e) {
    const Expression &x = Expressions()[e];
    const std::size_t want[kRuns] = {
        static_cast<std::size_t>(x.expected),
        static_cast<std::size_t>(x.expected_icase),
        static_cast<std::size_t>(x.expected),
        static_cast<std::size_t>(x.expected_icase)};
    for (int run = 0; run < kRuns; ++run) {
      const Section &s = (*sections)[e * kRuns + run];
      EXPECT_EQ(s.heading, Heading(x.text, run));
      EXPECT_EQ(s.lines.size(), want[run]) << s.heading;
    }
    // Both directions report the same lines, in opposite orders.
    for (int run = kForward; run <= kForwardIcase; ++run) {
      std::vector<std::string> back = (*sections)[e * kRuns + run + 2].lines;
      std::reverse(back.begin(), back.end());
      EXPECT_EQ((*sections)[e * kRuns + run].lines, back)
          << Heading(x.text, run);
    }
  }
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, OneDisagreeingCountMakesTheStatusOne) {
  const fs::path sample = SamplePath();
  POSRE_REQUIRE_DATA(sample);
  // A third line with the project's name breaks exactly the four runs of
  // "Vastrelm" and the four of ".Vastrelm".
  RunResult r = RunOn(ReadFile(sample) + "Another Vastrelm line.\n");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

}  // namespace
