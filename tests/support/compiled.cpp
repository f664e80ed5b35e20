/*
 * Both constructors zero the buffer before compiling and reduce the outcome to ok_, code_ and a
 * copied message_, so callers check either interface the same way.
 */
#include "support/compiled.h"

#include <string.h>

#include "fuzz_common.h"

namespace posre_test {

Syntax SyntaxForCflags(int cflags) { return Syntax{posre_fuzz::syntax_for_cflags(cflags)}; }

Compiled::Compiled(std::string_view pattern, int cflags) {
  memset(&re_, 0, sizeof re_);
  // A string_view need not end in NUL, which regcomp requires, hence the copy.
  const std::string terminated(pattern);
  code_ = regcomp(&re_, terminated.c_str(), cflags);
  ok_ = code_ == 0;
  if (!ok_) {
    char buf[128];
    regerror(code_, &re_, buf, sizeof buf);
    message_ = buf;
  }
}

Compiled::Compiled(std::string_view pattern, Syntax syntax, const char *translate,
                   bool with_fastmap) {
  memset(&re_, 0, sizeof re_);
  // One entry per byte value, from malloc because regfree releases it with free.
  if (with_fastmap) re_.fastmap = static_cast<char *>(malloc(256));
  re_.translate = const_cast<char *>(translate);
  const reg_syntax_t saved = re_set_syntax(syntax.bits);
  const char *msg = re_compile_pattern(pattern.data(), pattern.size(), &re_);
  re_set_syntax(saved);
  ok_ = msg == nullptr;
  code_ = ok_ ? REG_NOERROR : -1;
  if (!ok_) message_ = msg;
}

Compiled::~Compiled() { regfree(&re_); }

}  // namespace posre_test
