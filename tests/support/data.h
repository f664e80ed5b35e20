// Test data read from files: the saved fuzz inputs and seed corpora under
// fuzz/, the driver's sample text, and the conformance suites in the
// project's shared data folder (../shared beside the repository, or the
// folder given to CMake as POSRE_SHARED_DIR).
//
// A test whose data is missing fails: a checkout without its data must not
// pass for a tested one.  Setting POSRE_SKIP_MISSING_DATA=1 in the
// environment turns those failures into skips, for machines that do not
// have the shared folder.
//
//   POSRE_REQUIRE_DATA(dir / "att");   // in a test body or SetUp

#ifndef POSRE_TESTS_SUPPORT_DATA_H
#define POSRE_TESTS_SUPPORT_DATA_H

#include <gtest/gtest.h>

#include <filesystem>

namespace posre_test {

// The variable that lets a test skip when its data is missing.
constexpr const char *kSkipMissingDataVariable = "POSRE_SKIP_MISSING_DATA";

// Whether POSRE_SKIP_MISSING_DATA is set to anything but "" or "0".
bool SkipMissingData();

// The shared data folder: the one the build found, else ../shared beside
// this checkout.
std::filesystem::path SharedDataDir();

}  // namespace posre_test

// Fails the current test (skips it under POSRE_SKIP_MISSING_DATA) when
// `data_path` does not exist.
#define POSRE_REQUIRE_DATA(data_path)                                                      \
  do {                                                                               \
    const std::filesystem::path posre_required_ = (data_path);                             \
    std::error_code posre_ec_;                                                        \
    if (!std::filesystem::exists(posre_required_, posre_ec_)) {                       \
      if (::posre_test::SkipMissingData())                                            \
        GTEST_SKIP() << "test data missing: " << posre_required_ << " ("              \
                     << ::posre_test::kSkipMissingDataVariable << " is set)";         \
      else                                                                            \
        FAIL() << "test data missing: " << posre_required_ << " (set "               \
               << ::posre_test::kSkipMissingDataVariable << "=1 to skip instead)";   \
    }                                                                                 \
  } while (0)

#endif  // POSRE_TESTS_SUPPORT_DATA_H
