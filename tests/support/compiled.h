// The one owner of a compiled pattern in the tests, for both interfaces,
// and the owner of pattern-buffer registers.
//
// Compiled compiles on construction and releases with regfree on
// destruction, whether the compile succeeded or not:
//
//   Compiled posix("a\\(b\\)", REG_ICASE);             // regcomp
//   Compiled buffer("(a)b", Syntax{RE_POSIX_EXTENDED_SYNTAX},
//                   translate_table);                  // re_compile_pattern
//
// The pattern-buffer form compiles under the given syntax word (the global
// word is restored afterwards), with the caller's translation table (not
// owned) and, unless asked otherwise, a fastmap that regfree releases.
// A pattern is a std::string_view, so it may hold NUL bytes; regcomp reads
// it up to the first one.
//
// Registers owns the arrays the pattern-buffer searches allocate (with
// malloc) into a re_registers record.

#ifndef POSRE_TESTS_SUPPORT_COMPILED_H
#define POSRE_TESTS_SUPPORT_COMPILED_H

#include <stdlib.h>

#include <string>
#include <string_view>

#include "regex.h"

namespace posre_test {

// A syntax word, spelled out so that it is never taken for regcomp flags.
struct Syntax {
  reg_syntax_t bits;
};

// The syntax word regcomp compiles with for `cflags`.
Syntax SyntaxForCflags(int cflags);

class Compiled {
 public:
  // regcomp.
  Compiled(std::string_view pattern, int cflags);
  // re_compile_pattern.
  explicit Compiled(std::string_view pattern, Syntax syntax, const char *translate = nullptr,
                    bool with_fastmap = true);
  ~Compiled();
  Compiled(const Compiled &) = delete;
  Compiled &operator=(const Compiled &) = delete;

  bool ok() const { return ok_; }
  // regcomp's code, or for re_compile_pattern REG_NOERROR / -1.
  int code() const { return code_; }
  // Null on success; else the compile's message (regerror's text for regcomp).
  const char *message() const { return ok_ ? nullptr : message_.c_str(); }

  regex_t *get() { return &re_; }
  const regex_t *get() const { return &re_; }
  regex_t *operator->() { return &re_; }
  const regex_t *operator->() const { return &re_; }

 private:
  regex_t re_;
  bool ok_ = false;
  int code_ = 0;
  std::string message_;
};

// Registers of the pattern-buffer searches; frees what they allocated.
struct Registers {
  re_registers r{0, nullptr, nullptr};
  Registers() = default;
  Registers(const Registers &) = delete;
  Registers &operator=(const Registers &) = delete;
  ~Registers() { release(); }
  // Frees the arrays and empties the record, ready for another search.
  void release() {
    free(r.start);
    free(r.end);
    r = re_registers{0, nullptr, nullptr};
  }
  re_registers *get() { return &r; }
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_COMPILED_H
