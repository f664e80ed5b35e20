// The one locale guard of the tests.
//
// ScopedLocale sets LC_ALL for its lifetime and puts back the locale that
// was in force before, however the test ends.  ok() tells whether the
// locale exists here; what a test does without it (fail, skip, or carry on
// with the cases that need no locale) is the test's choice.
//
//   posre_test::ScopedLocale utf8("C.UTF-8");
//   if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
//
// ScopedLatin1Locale does the same for a single-byte locale with letters
// above 0x7f (ISO-8859-1): an installed one, or else the one the build
// makes with localedef in POSRE_TEST_LOCALE_DIR (LOCPATH is pointed there
// only while it loads, so that other locales still come from the system).

#ifndef POSRE_TESTS_SUPPORT_LOCALE_H
#define POSRE_TESTS_SUPPORT_LOCALE_H

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

namespace posre_test {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char *name) : ScopedLocale() {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { setlocale(LC_ALL, previous_.c_str()); }
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;

  bool ok() const { return ok_; }

 protected:
  // Records the locale in force; the derived guard sets one.
  ScopedLocale() {
    const char *current = setlocale(LC_ALL, nullptr);
    previous_ = current != nullptr ? current : "C";
  }
  bool ok_ = false;

 private:
  std::string previous_;
};

class ScopedLatin1Locale : public ScopedLocale {
 public:
  ScopedLatin1Locale() {
    for (const char *name : {"en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1",
                             "fr_FR.ISO-8859-1"})
      if ((ok_ = setlocale(LC_ALL, name) != nullptr)) break;
#ifdef POSRE_TEST_LOCALE_DIR
    if (!ok_) {
      const char *locpath = getenv("LOCPATH");
      const std::string saved = locpath != nullptr ? locpath : "";
      setenv("LOCPATH", POSRE_TEST_LOCALE_DIR, 1);
      ok_ = setlocale(LC_ALL, "en_US.ISO-8859-1") != nullptr;
      if (locpath != nullptr)
        setenv("LOCPATH", saved.c_str(), 1);
      else
        unsetenv("LOCPATH");
    }
#endif
    // e acute must be a letter with an upper case, in one byte.  (Read
    // through a volatile: the compiler may fold these calls for the C
    // locale when their argument is a constant.)
    volatile int e_acute = 0xe9;
    ok_ = ok_ && MB_CUR_MAX == 1 && isalpha(e_acute) && toupper(e_acute) == 0xc9;
  }
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_LOCALE_H
