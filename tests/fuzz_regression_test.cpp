// Replays saved fuzz inputs through the fuzz targets' harnesses.
//
// Every file in fuzz/crashers/ (inputs that once crashed a fuzz target,
// broke one of its invariants or timed out, kept after the engine was
// fixed) and every seed in fuzz/corpus/<target>/ goes through
// check_compile_search of fuzz/fuzz_common.h: seeds in the "C" and in the
// "C.UTF-8" locale, a saved input of a compile-and-search target in its
// target's locale (other saved inputs in both), and the
// files of the RE2 target (crashers named re2_diff_fuzz-*, and its corpus)
// also through the RE2 comparison when RE2 is available.  The harness
// checks the interface invariants and frees everything, so under the
// sanitizer build a crash or leak of the engine on a saved input fails
// here too.  A missing crashers/ or corpus folder (or an empty one) fails
// the test, unless POSRE_SKIP_MISSING_DATA=1 is set.  Cost: a few
// milliseconds per file, but seconds under the
// sanitizers for the inputs near the work limits.  It only finds again what
// the fuzzers found once; scripts/fuzz.sh looks for new inputs.

#include <gtest/gtest.h>

#include <locale.h>
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "../fuzz/keywords_diff_common.h"
#include "../fuzz/prefilter_diff_common.h"
#include "support/data.h"
#include "support/locale.h"
#if defined(POSRE_HAVE_RE2) && POSRE_HAVE_RE2
#include "../fuzz/re2_diff_common.h"
#endif

namespace {

namespace fs = std::filesystem;

fs::path FuzzDir() {
#ifdef POSRE_SOURCE_DIR
  return fs::path(POSRE_SOURCE_DIR) / "fuzz";
#else
  return fs::path(__FILE__).parent_path().parent_path() / "fuzz";
#endif
}

std::vector<fs::path> FilesIn(const fs::path &dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.')
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Whether a saved input of a compile-and-search target replays in
// `locale`: an input found by one of those targets, in that target's
// locale only (some are slow near the engine's work limits, so they are not
// run twice); every other input in both.
bool ReplaysIn(const fs::path &f, const std::string &locale, bool own_locale_only) {
  if (!own_locale_only) return true;
  const std::string name = f.filename().string();
  if (name.rfind("compile_search_utf8_fuzz", 0) == 0) return locale == "C.UTF-8";
  if (name.rfind("compile_search_fuzz", 0) == 0) return locale == "C";
  return true;
}

void ReplayCompileSearch(const std::vector<fs::path> &files, bool own_locale_only) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    posre_test::ScopedLocale guard(locale);
    ASSERT_TRUE(guard.ok()) << "locale " << locale << " unavailable";
    for (const auto &f : files) {
      if (!ReplaysIn(f, locale, own_locale_only)) continue;
      std::string data = ReadFile(f);
      std::string failure = posre_fuzz::check_compile_search(
          reinterpret_cast<const uint8_t *>(data.data()), data.size());
      EXPECT_EQ(failure, "") << f.filename() << " in locale " << locale;
    }
  }
}

TEST(FuzzRegression, CrashersPassTheHarness) {
  POSRE_REQUIRE_DATA(FuzzDir() / "crashers");
  auto files = FilesIn(FuzzDir() / "crashers");
  ASSERT_FALSE(files.empty()) << "no saved inputs in " << FuzzDir() / "crashers";
  printf("[fuzz-regression] %zu saved crash inputs\n", files.size());
  ReplayCompileSearch(files, true);
}

TEST(FuzzRegression, SeedCorporaPassTheHarness) {
  std::vector<fs::path> files;
  for (const char *target : {"compile_search_fuzz", "compile_search_utf8_fuzz"}) {
    POSRE_REQUIRE_DATA(FuzzDir() / "corpus" / target);
    auto more = FilesIn(FuzzDir() / "corpus" / target);
    files.insert(files.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(files.empty()) << "no seed corpus under " << FuzzDir();
  ReplayCompileSearch(files, false);
}

// Inputs of the prefilter targets (saved crashers named after them, and
// their seeds) also go through their comparison of the default search
// with the reference search, in the target's locale.
TEST(FuzzRegression, PrefilterInputsAgree) {
  for (const char *target : {"prefilter_diff_fuzz", "prefilter_diff_utf8_fuzz"}) {
    const bool utf8 = std::string(target).find("utf8") != std::string::npos;
    posre_test::ScopedLocale guard(utf8 ? "C.UTF-8" : "C");
    ASSERT_TRUE(guard.ok());
    POSRE_REQUIRE_DATA(FuzzDir() / "corpus" / target);
    std::vector<fs::path> files = FilesIn(FuzzDir() / "corpus" / target);
    for (const auto &f : FilesIn(FuzzDir() / "crashers")) {
      const std::string name = f.filename().string();
      if (name.rfind(target, 0) == 0 && (utf8 || name.find("utf8") == std::string::npos))
        files.push_back(f);
    }
    for (const auto &f : files) {
      std::string data = ReadFile(f);
      EXPECT_EQ(posre_prefilter::check_prefilter_diff(
                    reinterpret_cast<const uint8_t *>(data.data()), data.size()),
                "")
          << f.filename();
    }
  }
}

// Inputs of the keyword-list target (its seeds and saved crashers named
// after it) go through its comparison; it sets the locale each asks for.
TEST(FuzzRegression, KeywordInputsAgree) {
  const char *const target = "keywords_diff_fuzz";
  POSRE_REQUIRE_DATA(FuzzDir() / "corpus" / target);
  std::vector<fs::path> files = FilesIn(FuzzDir() / "corpus" / target);
  ASSERT_FALSE(files.empty());
  for (const auto &f : FilesIn(FuzzDir() / "crashers"))
    if (f.filename().string().rfind(target, 0) == 0) files.push_back(f);
  posre_test::ScopedLocale guard("C");
  for (const auto &f : files) {
    std::string data = ReadFile(f);
    EXPECT_EQ(posre_keywords::check_keywords_diff(reinterpret_cast<const uint8_t *>(data.data()),
                                                  data.size()),
              "")
        << f.filename();
  }
}

#if defined(POSRE_HAVE_RE2) && POSRE_HAVE_RE2
bool IsRe2Input(const fs::path &f) {
  return f.filename().string().rfind("re2_diff_fuzz", 0) == 0;
}

TEST(FuzzRegression, Re2InputsAgree) {
  std::vector<fs::path> files;
  for (const auto &f : FilesIn(FuzzDir() / "crashers"))
    if (IsRe2Input(f)) files.push_back(f);
  POSRE_REQUIRE_DATA(FuzzDir() / "corpus" / "re2_diff_fuzz");
  auto seeds = FilesIn(FuzzDir() / "corpus" / "re2_diff_fuzz");
  files.insert(files.end(), seeds.begin(), seeds.end());
  for (const auto &f : files) {
    std::string data = ReadFile(f);
    if (data.empty()) continue;
    posre_re2::mode m;
    m.newline = (data[0] & 1) != 0;
    m.icase = (data[0] & 2) != 0;
    posre_re2::byte_chooser chooser(
        reinterpret_cast<const uint8_t *>(data.data()) + 1, data.size() - 1);
    std::vector<posre_re2::finding> findings;
    posre_re2::compare_one(chooser, m, 8, &findings);
    for (const auto &fd : findings)
      ADD_FAILURE() << f.filename() << ": " << fd.describe();
  }
}
#endif

}  // namespace
