// The one locale guard of the tests.
//
// ScopedLocale sets LC_ALL for its lifetime and puts back the locale that
// was in force before, however the test ends.  ok() tells whether the
// locale exists here; what a test does without it (fail, skip, or carry on
// with the cases that need no locale) is the test's choice.
//
//   posre_test::ScopedLocale utf8("C.UTF-8");
//   if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";

#ifndef POSRE_TESTS_SUPPORT_LOCALE_H
#define POSRE_TESTS_SUPPORT_LOCALE_H

#include <locale.h>

#include <string>

namespace posre_test {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char *name) {
    const char *current = setlocale(LC_ALL, nullptr);
    previous_ = current != nullptr ? current : "C";
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { setlocale(LC_ALL, previous_.c_str()); }
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;

  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_LOCALE_H
