// Caller translation tables for the tests (the `translate` of a pattern
// buffer, which the caller owns): the identity with some bytes mapped
// elsewhere, or ASCII lower-casing.  A Translation converts to the
// `const char *` the engine takes; it must outlive every pattern and
// buffer that uses it.
//
//   const posre_test::Translation table({{'b', 'a'}, {'x', 0xc3}});
//   Compiled re("a+", Syntax{...}, table);

#ifndef POSRE_TESTS_SUPPORT_TRANSLATION_H
#define POSRE_TESTS_SUPPORT_TRANSLATION_H

#include <initializer_list>
#include <utility>

namespace posre_test {

class Translation {
 public:
  // The identity, then each (from, to) byte pair in turn.
  explicit Translation(std::initializer_list<std::pair<int, int>> changes = {}) {
    for (int b = 0; b < 256; ++b) table_[b] = static_cast<char>(b);
    for (const auto &[from, to] : changes) set(from, to);
  }
  // A to Z become a to z, then each (from, to) byte pair in turn.
  static Translation Lowercase(std::initializer_list<std::pair<int, int>> changes = {}) {
    Translation t;
    for (int c = 'A'; c <= 'Z'; ++c) t.set(c, c - 'A' + 'a');
    for (const auto &[from, to] : changes) t.set(from, to);
    return t;
  }

  void set(int from, int to) { table_[from & 0xff] = static_cast<char>(to); }
  const char *get() const { return table_; }
  operator const char *() const { return table_; }

 private:
  char table_[256];
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_TRANSLATION_H
