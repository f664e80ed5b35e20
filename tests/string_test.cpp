// White-box tests of the input string buffer: contexts at the buffer edges
// and with REG_NOTBOL / REG_NOTEOL, translation and case folding, window
// moves forwards (within and beyond the converted data), backwards, and
// into the middle of a multi-byte character under C.UTF-8, invalid and
// cut-off bytes, upper cases of another byte length (U+0131 dotless i,
// U+0250 turned a) with their offsets, moves out of a window that starts
// inside a character, translation tables in a multi-byte locale, and
// allocation failures.  Randomised walks of window moves compare every
// window (and, with case folding that changes lengths, its offsets) with a
// reference decoded from scratch.  The compiled pattern is a hand-made
// record holding only what the buffer reads (mb_cur_max, the byte model's
// word bytes and folding, the flags); one test searches through the pattern-buffer interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "input/input.h"
#include "nfa/nfa.h"
#include "support/alloc_sweep.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/translation.h"

namespace posre {
namespace {

using Bytes = std::string;

class StringTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (live_) re_string_destruct(&str_);
    live_ = false;
    record_.reset();
    locale_.reset();
  }

  // Sets the locale and a pattern record started in it (init_dfa: the
  // buffer reads mb_cur_max and the word characters from it).
  void use_locale(const char *name) {
    record_.reset();
    locale_.reset();
    locale_.emplace(name);
    ASSERT_TRUE(locale_->ok()) << name;
    record_.emplace(0);
    ASSERT_EQ(record_->init_error(), REG_NOERROR);
    dfa_ = record_->get();
    memset(&preg_, 0, sizeof(preg_));
    preg_.buffer = reinterpret_cast<unsigned char *>(dfa_);
  }
  void single_byte() { use_locale("C"); }
  void utf8() {
    use_locale("C.UTF-8");
    ASSERT_GT(dfa_->mb_cur_max, 1);
  }

  // The record's byte model folds as a compile with (or without)
  // RE_IGNORE_CASE in the current locale would make it fold.
  void fold_as_compiled(int icase) {
    byte_model_init(&dfa_->bytes, dfa_->mb_cur_max, dfa_->is_utf8, icase != 0);
  }

  // The whole text converted at once, as for a pattern.
  void construct(const Bytes &text, int icase = 0, const char *trans = nullptr) {
    text_ = text;
    fold_as_compiled(icase);
    ASSERT_EQ(re_string_construct(&str_, text_.data(), static_cast<int>(text_.size()), trans,
                                  icase, dfa_),
              REG_NOERROR);
    live_ = true;
  }

  // A subject buffer of the given initial capacity, moved to position 0.
  void allocate(const Bytes &text, int init_len, int icase = 0, const char *trans = nullptr,
                int eflags = 0) {
    text_ = text;
    fold_as_compiled(icase);
    ASSERT_EQ(re_string_allocate(&str_, text_.data(), static_cast<int>(text_.size()), init_len,
                                 trans, icase, dfa_),
              REG_NOERROR);
    live_ = true;
    // The search driver sets the context before the subject.
    str_.tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
    ASSERT_EQ(re_string_reconstruct(&str_, 0, eflags, &preg_), REG_NOERROR);
  }

  // Grows and rebuilds the window until it is complete, as the matcher does.
  void extend_fully() {
    while (str_.valid_len < str_.len && str_.bufs_len <= str_.len) {
      ASSERT_EQ(re_string_realloc_buffers(&str_, str_.bufs_len * 2), REG_NOERROR);
      if (str_.mb_cur_max > 1) {
        if (str_.icase)
          ASSERT_EQ(build_wcs_upper_buffer(&str_), REG_NOERROR);
        else
          build_wcs_buffer(&str_);
      } else if (str_.mbs_allocated) {
        if (str_.icase)
          build_upper_buffer(&str_);
        else
          re_string_translate_buffer(&str_);
      }
    }
  }

  Bytes mbs() const { return Bytes(reinterpret_cast<const char *>(str_.mbs), str_.valid_len); }
  std::vector<wint_t> wcs() const { return std::vector<wint_t>(str_.wcs, str_.wcs + str_.valid_len); }
  unsigned ctx(int idx, int eflags = 0) const {
    return re_string_context_at(&str_, idx, eflags, &preg_);
  }

  std::optional<posre_test::ScopedLocale> locale_;
  std::optional<posre_test::DfaRecord> record_;
  re_dfa_t *dfa_ = nullptr;
  regex_t preg_ = {};
  re_string_t str_ = {};
  Bytes text_;
  bool live_ = false;
};

// ---------------------------------------------------------------------------
// Single-byte locale.
// ---------------------------------------------------------------------------

TEST_F(StringTest, ContextsAtTheEdgesAndOfCharacters) {
  struct Case {
    bool newline_anchor;
    int eflags;
    int idx;
    unsigned expected;
  } cases[] = {
      {false, 0, -1, CTX_NEWLINE | CTX_BEGBUF},
      {true, 0, -1, CTX_NEWLINE | CTX_BEGBUF},
      {false, REG_NOTBOL, -1, CTX_BEGBUF},
      {false, 0, 6, CTX_NEWLINE | CTX_ENDBUF},
      {true, 0, 6, CTX_NEWLINE | CTX_ENDBUF},
      {false, REG_NOTEOL, 6, CTX_ENDBUF},
      {true, REG_NOTEOL, 6, CTX_ENDBUF},
      {true, 0, 2, CTX_NEWLINE},
      {false, 0, 2, 0},
      {false, 0, 0, CTX_WORD},   // a
      {false, 0, 1, 0},          // -
      {false, 0, 3, CTX_WORD},   // _
      {false, 0, 4, CTX_WORD},   // 9
      {false, 0, 5, 0},          // space
  };
  single_byte();
  for (const Case &c : cases) {
    preg_.newline_anchor = c.newline_anchor;
    allocate("a-\n_9 ", 7, 0, nullptr, c.eflags);
    EXPECT_EQ(ctx(c.idx, c.eflags), c.expected)
        << "idx " << c.idx << " eflags " << c.eflags << " anchor " << c.newline_anchor;
    re_string_destruct(&str_);
    live_ = false;
  }
}

TEST_F(StringTest, PlainSubjectAliasesTheText) {
  single_byte();
  allocate("hello world", 4);
  EXPECT_FALSE(str_.mbs_allocated);
  EXPECT_EQ(str_.mbs, reinterpret_cast<const unsigned char *>(text_.data()));
  EXPECT_EQ(str_.valid_len, 11);
  EXPECT_EQ(str_.wcs, nullptr);
  ASSERT_EQ(re_string_reconstruct(&str_, 6, 0, &preg_), REG_NOERROR);
  EXPECT_EQ(str_.mbs, reinterpret_cast<const unsigned char *>(text_.data()) + 6);
  EXPECT_EQ(str_.len, 5);
  EXPECT_EQ(str_.stop, 5);
  EXPECT_EQ(str_.tip_context, 0u);  // space
  ASSERT_EQ(re_string_reconstruct(&str_, 3, 0, &preg_), REG_NOERROR);  // backwards
  EXPECT_EQ(str_.mbs, reinterpret_cast<const unsigned char *>(text_.data()) + 3);
  EXPECT_EQ(str_.tip_context, CTX_WORD);
  EXPECT_EQ(str_.len, 8);
  ASSERT_EQ(re_string_reconstruct(&str_, 0, REG_NOTBOL, &preg_), REG_NOERROR);
  EXPECT_EQ(str_.tip_context, CTX_BEGBUF);
  EXPECT_EQ(str_.raw_mbs_idx, 0);
}

TEST_F(StringTest, CaseFoldingKeepsTheTextAsWritten) {
  single_byte();
  construct("aBc_1-z", 1);
  EXPECT_TRUE(str_.mbs_allocated);
  EXPECT_EQ(mbs().substr(0, 7), "ABC_1-Z");
  EXPECT_EQ(text_, "aBc_1-z");
  EXPECT_EQ(re_string_peek_byte_case(&str_, 0), 'a');
  EXPECT_EQ(re_string_peek_byte(&str_, 0), 'A');
  Bytes fetched;
  while (!re_string_eoi(&str_)) fetched += static_cast<char>(re_string_fetch_byte_case(&str_));
  EXPECT_EQ(fetched, "aBc_1-z");
  EXPECT_EQ(re_string_char_size_at(&str_, 0), 1);
  EXPECT_EQ(re_string_wchar_at(&str_, 1), (wint_t)'B');
}

TEST_F(StringTest, TranslationAppliesBeforeFoldingAndContexts) {
  single_byte();
  const posre_test::Translation trans({{'-', 'q'}, {'b', '!'}});
  construct("a-b", 0, trans);
  EXPECT_EQ(mbs().substr(0, 3), "aq!");
  EXPECT_EQ(ctx(1), CTX_WORD);  // a translated '-' is a word character
  EXPECT_EQ(ctx(2), 0u);
  re_string_destruct(&str_);
  construct("a-b", 1, trans);
  EXPECT_EQ(mbs().substr(0, 3), "AQ!");
  EXPECT_EQ(re_string_peek_byte_case(&str_, 1), 'q');  // translated, not folded
}

TEST_F(StringTest, SingleByteWindowMovesKeepOrRebuild) {
  single_byte();
  preg_.newline_anchor = 1;
  allocate("ab\ncdefgh", 4, 1);
  EXPECT_EQ(str_.bufs_len, 4);
  EXPECT_EQ(mbs(), "AB\nC");
  ASSERT_EQ(re_string_reconstruct(&str_, 3, 0, &preg_), REG_NOERROR);  // within
  EXPECT_EQ(str_.tip_context, CTX_NEWLINE);
  EXPECT_EQ(mbs(), "CDEF");
  ASSERT_EQ(re_string_reconstruct(&str_, 8, 0, &preg_), REG_NOERROR);  // beyond
  EXPECT_EQ(str_.tip_context, CTX_WORD);
  EXPECT_EQ(mbs(), "H");
  EXPECT_EQ(str_.len, 1);
  ASSERT_EQ(re_string_reconstruct(&str_, 1, REG_NOTBOL, &preg_), REG_NOERROR);  // back
  EXPECT_EQ(str_.tip_context, CTX_WORD);
  EXPECT_EQ(mbs(), "B\nCD");
  EXPECT_EQ(str_.cur_idx, 0);
}

TEST_F(StringTest, EmptyPatternGetsNoArrays) {
  for (int icase = 0; icase < 2; ++icase) {
    utf8();
    construct("", icase);
    EXPECT_EQ(str_.wcs, nullptr);
    EXPECT_EQ(str_.offsets, nullptr);
    if (icase) {
      EXPECT_EQ(str_.mbs, nullptr);
    }
    EXPECT_EQ(str_.len, 0);
    EXPECT_EQ(ctx(0), CTX_NEWLINE | CTX_ENDBUF);
    re_string_destruct(&str_);
    live_ = false;
  }
}

// ---------------------------------------------------------------------------
// C.UTF-8.
// ---------------------------------------------------------------------------

TEST_F(StringTest, WideViewOfCharactersAndInvalidBytes) {
  utf8();
  // a, é (2), € (3), 😀 (4), an invalid byte, a lone lead byte before '(',
  // and a sequence cut off by the end of the text.
  construct("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3(\xe2\x82");
  const wint_t W = WEOF;
  std::vector<wint_t> expected = {'a', 0xe9, W, 0x20ac, W, W, 0x1f600, W, W, W,
                                  0xff, 0xc3, '(', 0xe2, 0x82};
  EXPECT_EQ(wcs(), expected);
  EXPECT_EQ(str_.valid_len, str_.len);
  const int sizes[] = {1, 2, 1, 3, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 15; ++i) {
    if (str_.wcs[i] != WEOF) {
      EXPECT_EQ(re_string_char_size_at(&str_, i), sizes[i]) << i;
    }
    EXPECT_EQ(re_string_wchar_at(&str_, i), expected[i]);
  }
  EXPECT_TRUE(re_string_first_byte(&str_, 1));
  EXPECT_FALSE(re_string_first_byte(&str_, 2));
  EXPECT_TRUE(re_string_is_single_byte_char(&str_, 10));
  EXPECT_FALSE(re_string_is_single_byte_char(&str_, 3));
  // Contexts: é is a word character, also from its second byte.
  EXPECT_EQ(ctx(1), CTX_WORD);
  EXPECT_EQ(ctx(2), CTX_WORD);
  EXPECT_EQ(ctx(3), 0u);
  EXPECT_EQ(ctx(10), CTX_WORD);  // 0xff stands for U+00FF, a letter
}

TEST_F(StringTest, CharacterCutByTheBufferWaitsForALongerBuffer) {
  utf8();
  allocate("aaaaa\xc3\xa9", 6);
  EXPECT_EQ(str_.bufs_len, 6);
  EXPECT_EQ(str_.valid_len, 5);  // é would run past the buffer
  extend_fully();
  EXPECT_EQ(str_.valid_len, 7);
  EXPECT_EQ(str_.wcs[5], (wint_t)0xe9);
  EXPECT_EQ(str_.wcs[6], WEOF);
}

TEST_F(StringTest, WindowIntoTheMiddleOfACharacter) {
  utf8();
  // 0-9, x at 10, euro sign at 11-13, b at 14, e acute at 15-16, z at 17.
  const Bytes text = "0123456789x\xe2\x82\xac" "b\xc3\xa9z";
  struct Case {
    int init_len;  // 6 keeps the converted data short, 32 holds everything
    int from;      // window position before the move
    int to;
    std::vector<wint_t> head;  // first wcs entries after the move
    unsigned tip;
  } cases[] = {
      // Beyond the converted data: rescanned from its end.
      {6, 0, 12, {WEOF, WEOF, 'b'}, 0},
      {6, 0, 13, {WEOF, 'b'}, 0},
      {6, 0, 16, {WEOF, 'z'}, CTX_WORD},
      {6, 0, 6, {'6', '7'}, CTX_WORD},  // the converted data ends right there
      {6, 0, 11, {0x20ac, WEOF, WEOF, 'b'}, CTX_WORD},  // a character start
      // Within the converted data: kept.
      {6, 12, 16, {WEOF, 'z'}, CTX_WORD},
      {32, 0, 12, {WEOF, WEOF, 'b'}, 0},
      {32, 0, 16, {WEOF, 'z'}, CTX_WORD},
      {32, 10, 13, {WEOF, 'b'}, 0},
      // Backwards: rescanned from the start of the text.
      {32, 17, 13, {WEOF, 'b'}, 0},
      {6, 17, 12, {WEOF, WEOF, 'b'}, 0},
      {6, 16, 15, {0xe9, WEOF, 'z'}, CTX_WORD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "init_len " << c.init_len << " " << c.from << " -> "
                                    << c.to);
    allocate(text, c.init_len);
    ASSERT_EQ(re_string_reconstruct(&str_, c.from, 0, &preg_), REG_NOERROR);
    ASSERT_EQ(re_string_reconstruct(&str_, c.to, 0, &preg_), REG_NOERROR);
    ASSERT_GE(str_.valid_len, static_cast<int>(c.head.size()));
    EXPECT_EQ(std::vector<wint_t>(str_.wcs, str_.wcs + c.head.size()), c.head);
    EXPECT_EQ(str_.tip_context, c.tip);
    if (c.head[0] == WEOF) {  // the interrupted character's
      EXPECT_EQ(ctx(0), c.tip);
    }
    EXPECT_EQ(str_.len, static_cast<int>(text.size()) - c.to);
    EXPECT_EQ(str_.raw_mbs_idx, c.to);
    re_string_destruct(&str_);
    live_ = false;
  }
}

// A window moved straight to any position of a UTF-8 subject (valid and
// broken sequences, stray continuation bytes) sees the characters and the
// context that a conversion from the subject's start sees there.
TEST_F(StringTest, Utf8WindowAnywhereAgreesWithAConversionFromTheStart) {
  utf8();
  // The first bytes are converted with the buffer whatever its size: the
  // interesting positions come after them.
  const Bytes text = "--------a\xc3\xa9\xe2\x82\xac_\x80\x80\x80\x80z\xf0\x9f\x98\x80\xe2\x82"
                     "b\xc3\xa9" "x\xc3" "\n" "\xe2\x82\xac\xc3\xa9";
  const int n = static_cast<int>(text.size());
  for (int to = 0; to <= n; ++to) {
    SCOPED_TRACE(testing::Message() << "to " << to);
    allocate(text, n + 1);  // everything converted from the start, then kept
    ASSERT_EQ(re_string_reconstruct(&str_, to, 0, &preg_), REG_NOERROR);
    const std::vector<wint_t> from_start = wcs();
    const unsigned tip_from_start = str_.tip_context;
    re_string_destruct(&str_);
    live_ = false;

    allocate(text, 4);  // nothing converted near `to`: a direct move
    ASSERT_EQ(re_string_reconstruct(&str_, to, 0, &preg_), REG_NOERROR);
    const std::vector<wint_t> direct = wcs();
    EXPECT_EQ(str_.tip_context, tip_from_start);
    const size_t common = std::min(direct.size(), from_start.size());
    // The last entry of a short window may be a character cut by its end.
    const size_t compare = common > 0 && direct.size() < from_start.size() ? common - 1 : common;
    EXPECT_EQ(std::vector<wint_t>(direct.begin(), direct.begin() + compare),
              std::vector<wint_t>(from_start.begin(), from_start.begin() + compare));
    re_string_destruct(&str_);
    live_ = false;
  }
}

TEST_F(StringTest, MultiByteContextsAndFlags) {
  utf8();
  preg_.newline_anchor = 1;
  allocate("\xc3\xa9\n_ ", 16, 0, nullptr, REG_NOTBOL);
  EXPECT_EQ(ctx(-1, REG_NOTBOL), CTX_BEGBUF);
  EXPECT_EQ(ctx(1), CTX_WORD);
  EXPECT_EQ(ctx(2), CTX_NEWLINE);
  EXPECT_EQ(ctx(3), CTX_WORD);
  EXPECT_EQ(ctx(4), 0u);
  EXPECT_EQ(ctx(5, REG_NOTEOL), CTX_ENDBUF);
  ASSERT_EQ(re_string_reconstruct(&str_, 3, 0, &preg_), REG_NOERROR);
  EXPECT_EQ(str_.tip_context, CTX_NEWLINE);
  preg_.newline_anchor = 0;
  EXPECT_EQ(ctx(-1), CTX_NEWLINE);  // computed when the window moved
  ASSERT_EQ(re_string_reconstruct(&str_, 4, 0, &preg_), REG_NOERROR);
  EXPECT_EQ(str_.tip_context, CTX_WORD);
}

TEST_F(StringTest, UpperCaseOfEqualLengthNeedsNoOffsets) {
  utf8();
  construct("a\xc3\xa9" "B", 1);
  EXPECT_EQ(mbs(), "A\xc3\x89" "B");
  EXPECT_FALSE(str_.offsets_needed);
  EXPECT_EQ(str_.offsets, nullptr);
  EXPECT_EQ(str_.wcs[1], (wint_t)0xc9);
  // As written, except inside a multi-byte character.
  EXPECT_EQ(re_string_peek_byte_case(&str_, 0), 'a');
  EXPECT_EQ(re_string_peek_byte_case(&str_, 1), 0xc3);
  EXPECT_EQ(re_string_peek_byte_case(&str_, 2), 0x89);
  EXPECT_EQ(re_string_peek_byte_case(&str_, 3), 'B');
}

TEST_F(StringTest, UpperCaseOfAnotherLengthMapsBytesBack) {
  utf8();
  ASSERT_EQ(towupper(0x131), (wint_t)'I') << "platform case mapping changed";
  ASSERT_EQ(towupper(0x250), (wint_t)0x2c6f) << "platform case mapping changed";
  struct Case {
    Bytes text;
    Bytes upper;
    std::vector<int> offsets;
    Bytes fetched;  // re_string_fetch_byte_case over the whole text
  } cases[] = {
      // x ı y: dotless i (2 bytes) becomes I (1 byte).
      {"x\xc4\xb1y", "XIY", {0, 1, 3}, "xIy"},
      // a ɐ b: turned a (2 bytes) becomes U+2C6F (3 bytes).
      {"a\xc9\x90" "b", "A\xe2\xb1\xaf" "B", {0, 1, 2, 2, 3}, "a\xe2\xb1\xaf" "b"},
      // Both, then é (same length) after the drift.
      {"\xc9\x90\xc4\xb1\xc3\xa9", "\xe2\xb1\xafI\xc3\x89", {0, 1, 1, 2, 4, 5}, "\xe2\xb1\xafI\xc3\x89"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.upper);
    construct(c.text, 1);
    EXPECT_EQ(mbs(), c.upper);
    EXPECT_EQ(str_.len, static_cast<int>(c.upper.size()));
    EXPECT_EQ(str_.stop, str_.len);
    EXPECT_EQ(str_.raw_len, static_cast<int>(c.text.size()));
    EXPECT_EQ(str_.valid_raw_len, str_.raw_len);
    ASSERT_TRUE(str_.offsets_needed);
    EXPECT_EQ(std::vector<int>(str_.offsets, str_.offsets + str_.valid_len), c.offsets);
    Bytes fetched;
    while (!re_string_eoi(&str_)) fetched += static_cast<char>(re_string_fetch_byte_case(&str_));
    EXPECT_EQ(fetched, c.fetched);
    re_string_destruct(&str_);
    live_ = false;
  }
  construct("a\xc9\x90", 1);
  EXPECT_EQ(str_.wcs[1], (wint_t)0x2c6f);
  EXPECT_EQ(str_.wcs[2], WEOF);
  EXPECT_EQ(str_.wcs[3], WEOF);
  EXPECT_EQ(re_string_char_size_at(&str_, 1), 3);
  EXPECT_EQ(re_string_peek_byte_case(&str_, 0), 'a');
  EXPECT_EQ(re_string_peek_byte_case(&str_, 1), 0xe2);  // not ASCII: the folded byte
}

// In a locale whose character set holds a lower-case letter but not its
// upper case (GB2312 has e acute but not E acute, EUC-KR has U+0111 but not
// U+0110), the letter stays as written: its bytes, its wide value and the
// lengths are unchanged.  Such locales are often not installed (LOCPATH may
// point at one built with localedef); the test is skipped without one.
TEST_F(StringTest, UnencodableUpperCaseStaysAsWritten) {
  const char *names[] = {"zh_CN.gb2312", "zh_CN.GB2312", "ko_KR.euckr", "ko_KR.EUC-KR",
                         "ja_JP.eucjp", "ja_JP.EUC-JP"};
  wchar_t lower = 0;
  Bytes encoded;
  const char *found = nullptr;
  for (const char *name : names) {
    posre_test::ScopedLocale probe(name);
    if (!probe.ok() || MB_CUR_MAX < 2) continue;
    for (wchar_t w = 0x80; w < 0x10000 && lower == 0; ++w) {
      char buf[MB_LEN_MAX];
      mbstate_t st = {};
      size_t l = wcrtomb(buf, w, &st);
      if (l == (size_t)-1 || !iswlower(w) || towupper(w) == (wint_t)w) continue;
      char up[MB_LEN_MAX];
      mbstate_t st2 = {};
      if (wcrtomb(up, static_cast<wchar_t>(towupper(w)), &st2) != (size_t)-1) continue;
      lower = w;
      encoded.assign(buf, l);
    }
    if (lower != 0) {
      found = name;
      break;
    }
  }
  if (found == nullptr) GTEST_SKIP() << "no installed locale lacks an upper case";
  use_locale(found);
  construct("a" + encoded + "b", 1);
  EXPECT_EQ(mbs(), "A" + encoded + "B");
  EXPECT_EQ(str_.wcs[1], (wint_t)lower);
  for (size_t i = 1; i < encoded.size(); ++i) EXPECT_EQ(str_.wcs[1 + i], WEOF);
  EXPECT_EQ(str_.len, str_.raw_len);
  EXPECT_FALSE(str_.offsets_needed);
  EXPECT_EQ(re_string_char_size_at(&str_, 1), static_cast<int>(encoded.size()));
}

TEST_F(StringTest, PatternBufferDoublesUntilTheLongerUpperCaseFits) {
  utf8();
  construct("\xc9\x90\xc9\x90\xc9\x90\xc9\x90", 1);  // four ɐ: 8 bytes become 12
  EXPECT_EQ(str_.len, 12);
  EXPECT_EQ(str_.valid_len, 12);
  EXPECT_EQ(str_.valid_raw_len, 8);
  EXPECT_GE(str_.bufs_len, 12);
  EXPECT_EQ(mbs(), "\xe2\xb1\xaf\xe2\xb1\xaf\xe2\xb1\xaf\xe2\xb1\xaf");
}

TEST_F(StringTest, LongerUpperCaseInASubjectWindow) {
  utf8();
  // a ɐ b ɐ with reading stopped after b (raw index 4).
  const Bytes text = "a\xc9\x90" "b\xc9\x90";
  text_ = text;
  ASSERT_EQ(re_string_allocate(&str_, text_.data(), 6, 6, nullptr, 1, dfa_), REG_NOERROR);
  live_ = true;
  str_.raw_stop = str_.stop = 4;
  ASSERT_EQ(re_string_reconstruct(&str_, 0, 0, &preg_), REG_NOERROR);
  // The second ɐ would run past the 6-byte buffer.
  EXPECT_EQ(str_.valid_len, 5);
  EXPECT_EQ(str_.valid_raw_len, 4);
  EXPECT_EQ(str_.len, 7);
  EXPECT_EQ(str_.stop, 5);  // only the ɐ before the stop lengthens it
  extend_fully();
  EXPECT_EQ(str_.len, 8);
  EXPECT_EQ(str_.stop, 5);
  EXPECT_EQ(mbs(), "A\xe2\xb1\xaf" "B\xe2\xb1\xaf");
  EXPECT_EQ(std::vector<int>(str_.offsets, str_.offsets + 8),
            (std::vector<int>{0, 1, 2, 2, 3, 4, 5, 5}));
  // The next window move drops the mapping and re-derives the lengths.
  ASSERT_EQ(re_string_reconstruct(&str_, 3, 0, &preg_), REG_NOERROR);
  EXPECT_EQ(str_.raw_mbs_idx, 3);
  EXPECT_EQ(str_.tip_context, CTX_WORD);  // after ɐ
  extend_fully();
  EXPECT_EQ(mbs(), "B\xe2\xb1\xaf");
  EXPECT_EQ(str_.len, 4);
  EXPECT_EQ(str_.stop, 1);
  // Backwards again: everything from the start.
  ASSERT_EQ(re_string_reconstruct(&str_, 0, 0, &preg_), REG_NOERROR);
  extend_fully();
  EXPECT_EQ(str_.len, 8);
  EXPECT_EQ(str_.stop, 5);
  EXPECT_EQ(mbs(), "A\xe2\xb1\xaf" "B\xe2\xb1\xaf");
}

// A window that starts inside a character, after an upper case of another
// length (offsets in use), is moved again: the rescan must begin at a
// character boundary (the old window's first character start, not its
// start), and a new start inside the same interrupted character keeps its
// context.  0-8: three U+2C65 (3 bytes, upper case U+023A of 2 bytes),
// 9: '-', 10-11: U+0250 (upper case U+2C6F of 3 bytes), 12: b.
TEST_F(StringTest, MovesFromAWindowThatStartsInsideACharacter) {
  utf8();
  const Bytes text = "\xe2\xb1\xa5\xe2\xb1\xa5\xe2\xb1\xa5-\xc9\x90" "b";
  ASSERT_EQ(towupper(0x2c65), (wint_t)0x23a) << "platform case mapping changed";
  const wint_t W = WEOF;
  struct Step {
    int to;
    std::vector<wint_t> wcs;  // the whole window
    unsigned tip;
  } steps[] = {
      {0, {0x23a, W, 0x23a, W, 0x23a, W, '-', 0x2c6f, W, W, 'B'}, CTX_NEWLINE | CTX_BEGBUF},
      {1, {W, W, 0x23a, W, 0x23a, W, '-', 0x2c6f, W, W, 'B'}, CTX_WORD},
      {2, {W, 0x23a, W, 0x23a, W, '-', 0x2c6f, W, W, 'B'}, CTX_WORD},
      {3, {0x23a, W, 0x23a, W, '-', 0x2c6f, W, W, 'B'}, CTX_WORD},
      {9, {'-', 0x2c6f, W, W, 'B'}, CTX_WORD},
      {11, {W, 'B'}, CTX_WORD},
      {12, {'B'}, CTX_WORD},
  };
  for (int init_len : {1, 32}) {
    SCOPED_TRACE(testing::Message() << "init_len " << init_len);
    allocate(text, init_len, 1);
    for (const Step &s : steps) {
      SCOPED_TRACE(testing::Message() << "window at " << s.to);
      ASSERT_EQ(re_string_reconstruct(&str_, s.to, 0, &preg_), REG_NOERROR);
      EXPECT_EQ(str_.tip_context, s.tip);
      extend_fully();
      EXPECT_EQ(wcs(), s.wcs);
      EXPECT_EQ(str_.len, static_cast<int>(s.wcs.size()));
      EXPECT_EQ(str_.stop, str_.len);
      for (int i = 0; i < str_.valid_len && s.wcs[0] == W; ++i) {
        if (str_.wcs[i] != W) break;
        EXPECT_EQ(ctx(i), s.tip) << "byte " << i;  // the interrupted character's
      }
    }
    re_string_destruct(&str_);
    live_ = false;
  }
}

// The same through a search without a fastmap, which moves the window to
// every position, inside characters too: "\\<" before the second U+2C65
// must see the first one (a letter) as the character before it, so the
// pattern has no match (a rescan that started inside a character once took
// a stray continuation byte for that character and matched at 3).
TEST_F(StringTest, SearchSeesTheCharacterBeforeAWordStart) {
  utf8();
  const Bytes subject = "\xe2\xb1\xa5\xe2\xb1\xa5" "b";
  struct Case {
    const char *pattern;
    int expected;
  } cases[] = {
      {"\\<\xe2\xb1\xa5" "b", -1},
      {"\\B\xe2\xb1\xa5" "b", 3},
      {"\\<\xe2\xb1\xa5", 0},
  };
  for (const Case &c : cases) {
    posre_test::Compiled buf(c.pattern, posre_test::Syntax{RE_POSIX_EXTENDED_SYNTAX | RE_IGNORE_CASE},
                             nullptr, /*with_fastmap=*/false);
    ASSERT_TRUE(buf.ok()) << c.pattern;
    const int n = static_cast<int>(subject.size());
    EXPECT_EQ(re_search(buf.get(), subject.data(), n, 0, n, nullptr), c.expected) << c.pattern;
  }
}

// With a translation table in a multi-byte locale, the rescan that skips
// to a new window start decodes the translated bytes, as the built buffer
// does: both find the same character boundaries and the same context before
// the window, whichever way the window got there.  The table turns 'a' into
// '-' and 'x' into the lead byte 0xC3, so that "x\xa9" reads as e acute.
TEST_F(StringTest, RescanReadsThroughTheTranslationTable) {
  utf8();
  const posre_test::Translation trans({{'a', '-'}, {'x', 0xc3}});
  const Bytes text = "0123456a8x\xa9z";
  const wint_t W = WEOF;
  struct Case {
    int to;
    std::vector<wint_t> wcs;
    Bytes mbs;  // bytes after any leading continuation bytes
    unsigned tip;
  } cases[] = {
      {8, {'8', 0xe9, W, 'z'}, "8\xc3\xa9z", 0},  // after the translated '-'
      {9, {0xe9, W, 'z'}, "\xc3\xa9z", CTX_WORD},
      {10, {W, 'z'}, "z", CTX_WORD},  // inside the translated e acute
      {11, {'z'}, "z", CTX_WORD},
  };
  // init_len 1 leaves the converted data short of every start (rescan);
  // 32 converts everything first (the data is kept).
  for (int init_len : {1, 32}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "init_len " << init_len << " window at " << c.to);
      allocate(text, init_len, 0, trans);
      ASSERT_EQ(re_string_reconstruct(&str_, c.to, 0, &preg_), REG_NOERROR);
      EXPECT_EQ(str_.tip_context, c.tip);
      extend_fully();
      EXPECT_EQ(wcs(), c.wcs);
      size_t lead = c.wcs.size() - c.mbs.size();
      EXPECT_EQ(mbs().substr(lead), c.mbs);
      re_string_destruct(&str_);
      live_ = false;
    }
  }
}

// Random window moves over texts whose upper cases change byte lengths
// (U+0131 and U+017F get shorter, U+0250 longer, U+2C65 shorter by a byte),
// with invalid and cut-off bytes, with and without a translation table:
// after each move the window, its offsets back to the raw text, its
// lengths and the context before it must equal a conversion done from
// scratch at that position.
TEST_F(StringTest, RandomMovesWithUpperCasesOfOtherLengths) {
  utf8();
  preg_.newline_anchor = 1;
  const Bytes texts[] = {
      "a\xc9\x90" "b\xc4\xb1\xc5\xbf" "x\xe2\xb1\xa5" "y\xc3\xa9\xff\xc9\x90\xc9\x90"
      "z\xe2\xb1\xa5\xc4\xb1q\xc9",
      "\xc4\xb1\xc4\xb1\xc4\xb1\xc9\x90\xc9\x90\n_\xe2\xb1\xa5\xe2\xb1\xa5",
      "\xe2\xb1\xa5\xe2\xb1\xa5 \xc3\x9f\xc5\xbf\x80\xc9\x90" "abc",
  };
  const posre_test::Translation trans({{'a', '-'}, {'q', 'a'}, {'-', 'q'}});
  std::mt19937 rng(77);

  struct Ref {
    Bytes mbs;
    std::vector<wint_t> wcs;
    std::vector<int> offsets;
  };
  // The conversion of a window at raw index `to`, made from scratch.
  auto convert = [](const Bytes &raw, int to, const char *tr) {
    Bytes t = raw;
    if (tr)
      for (char &ch : t) ch = tr[static_cast<unsigned char>(ch)];
    const int n = static_cast<int>(t.size());
    Ref r;
    for (int p = 0; p < n;) {
      mbstate_t st = {};
      wchar_t wc;
      size_t l = mbrtowc(&wc, t.data() + p, n - p, &st);
      bool one = l == 0 || l > static_cast<size_t>(n - p);
      int len = one ? 1 : static_cast<int>(l);
      if (p + len <= to) {
        p += len;
        continue;
      }
      if (p < to) {  // the window starts inside this character
        for (int i = to; i < p + len; ++i) {
          r.mbs += '\xff';
          r.wcs.push_back(WEOF);
          r.offsets.push_back(i - to);
        }
        p += len;
        continue;
      }
      wint_t v = one ? static_cast<unsigned char>(t[p]) : static_cast<wint_t>(wc);
      Bytes enc = t.substr(p, len);
      if (!one && iswlower(v)) {
        char buf[MB_LEN_MAX];
        mbstate_t est = {};
        size_t el = wcrtomb(buf, static_cast<wchar_t>(towupper(v)), &est);
        if (el != (size_t)-1) {
          v = towupper(v);
          enc.assign(buf, el);
        }
      }
      for (size_t i = 0; i < enc.size(); ++i) {
        r.mbs += enc[i];
        r.wcs.push_back(i == 0 ? v : WEOF);
        r.offsets.push_back(p - to + std::min(static_cast<int>(i), len - 1));
      }
      p += len;
    }
    return r;
  };
  auto context_of = [](wint_t v) -> unsigned {
    if (iswalnum(v) || v == L'_') return CTX_WORD;
    return v == L'\n' ? CTX_NEWLINE : 0;
  };

  for (int with_trans = 0; with_trans < 2; ++with_trans) {
    const char *tr = with_trans ? trans.get() : nullptr;
    for (int init_len : {1, 5, 64}) {
      for (const Bytes &text : texts) {
        SCOPED_TRACE(testing::Message() << "trans " << with_trans << " init " << init_len
                                        << " text " << text.size());
        const int n = static_cast<int>(text.size());
        const Ref whole = convert(text, 0, tr);
        allocate(text, init_len, 1, tr);
        for (int step = 0; step < 200; ++step) {
          int to = std::uniform_int_distribution<int>(0, n)(rng);
          SCOPED_TRACE(testing::Message() << "window at " << to << " step " << step);
          ASSERT_EQ(re_string_reconstruct(&str_, to, 0, &preg_), REG_NOERROR);
          // Context of the character holding raw byte to - 1.
          unsigned tip = CTX_NEWLINE | CTX_BEGBUF;
          for (size_t i = 0; to > 0 && i < whole.wcs.size() && whole.offsets[i] <= to - 1; ++i)
            if (whole.wcs[i] != WEOF) tip = context_of(whole.wcs[i]);
          EXPECT_EQ(str_.tip_context, tip);
          if (step % 2 == 0) extend_fully();
          const Ref ref = convert(text, to, tr);
          if (step % 2 == 0) {
            ASSERT_EQ(str_.valid_len, static_cast<int>(ref.wcs.size()));
            EXPECT_EQ(str_.len, str_.valid_len);
            EXPECT_EQ(str_.stop, str_.len);
          }
          ASSERT_LE(str_.valid_len, static_cast<int>(ref.wcs.size()));
          bool leading = true;
          for (int i = 0; i < str_.valid_len; ++i) {
            ASSERT_EQ(str_.wcs[i], ref.wcs[i]) << "byte " << i;
            leading = leading && ref.wcs[i] == WEOF;
            if (!leading) {
              ASSERT_EQ(str_.mbs[i], static_cast<unsigned char>(ref.mbs[i])) << "byte " << i;
            }
            if (str_.offsets_needed) {
              ASSERT_EQ(str_.offsets[i], ref.offsets[i]) << "byte " << i;
            }
            unsigned expected = tip;
            for (int j = i; j >= 0; --j)
              if (ref.wcs[j] != WEOF) {
                expected = context_of(ref.wcs[j]);
                break;
              }
            ASSERT_EQ(ctx(i), expected) << "byte " << i;
          }
        }
        re_string_destruct(&str_);
        live_ = false;
      }
    }
  }
}

TEST_F(StringTest, AllocationFailuresAreReportedAndReleasable) {
  utf8();
  const Bytes text = "x\xc9\x90yz";
  const long points = posre_test::SweepAllocations([&](posre_test::AllocSite &site) {
    re_string_t s;
    const reg_errcode_t err = site.Run([&] {
      return re_string_construct(&s, text.data(), static_cast<int>(text.size()), nullptr, 1,
                                 dfa_);
    });
    if (!site.delivered()) {
      EXPECT_EQ(err, REG_NOERROR);
      EXPECT_EQ(Bytes(reinterpret_cast<char *>(s.mbs), s.len), "X\xe2\xb1\xafYZ");
    } else {
      EXPECT_EQ(err, REG_ESPACE) << "k " << site.k();
      // Whatever was built is consistent.
      EXPECT_LE(s.valid_len, s.bufs_len);
    }
    re_string_destruct(&s);
  });
  EXPECT_GT(points, 0);

  // A failed growth keeps the capacity and the arrays (wcs, then mbs).
  allocate("abcdefghijkl", 4, 1);
  ASSERT_EQ(str_.bufs_len, 6);  // at least one character of MB_CUR_MAX bytes
  for (long k = 0; k < 2; ++k) {
    posre_test::ArmedFailure fail(k);
    EXPECT_EQ(re_string_realloc_buffers(&str_, 12), REG_ESPACE);
    EXPECT_TRUE(fail.delivered());
    EXPECT_EQ(str_.bufs_len, 6);
    EXPECT_EQ(mbs(), "ABCDEF");
  }
  EXPECT_EQ(re_string_realloc_buffers(&str_, 12), REG_NOERROR);
  EXPECT_EQ(re_string_realloc_buffers(&str_, -1), REG_ESPACE);
  EXPECT_EQ(str_.bufs_len, 12);
  ASSERT_EQ(build_wcs_upper_buffer(&str_), REG_NOERROR);
  EXPECT_EQ(mbs(), "ABCDEFGHIJKL");
}

// Random window moves over texts with characters of every length, invalid
// and cut-off bytes; after every move (and after growing the window to its
// end) the window must equal a reference decoded from scratch at that
// position, and the context before it must be that of the character that
// holds the previous byte.
TEST_F(StringTest, RandomWindowMovesMatchAFreshDecoding) {
  struct Config {
    bool multi_byte;
    int icase;
    bool translate;
    int init_len;
  } configs[] = {
      {true, 0, false, 1},  {true, 0, false, 8},  {true, 1, false, 1}, {true, 1, false, 16},
      {true, 0, true, 7},   {true, 1, true, 1},   {false, 0, false, 1}, {false, 1, false, 3},
      {false, 0, true, 2},  {false, 1, true, 64},
  };
  const Bytes texts[] = {
      "x\xe2\x82\xac" "b\xc3\xa9z\n_\xf0\x9f\x98\x80" "a\xff\xc3(\xc3\xbc q\xe2\x82",
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xce\xa3\xcf\x83 ax\n\n\xe2\x82\xac\xe2\x82\xac-",
      "\x80\x80\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80xx\xf0\x9f",
  };
  const posre_test::Translation trans({{'a', 'x'}, {'x', 'a'}});
  std::mt19937 rng(2024);

  for (const Config &cfg : configs) {
    if (cfg.multi_byte)
      utf8();
    else
      single_byte();
    preg_.newline_anchor = 1;
    const char *tr = cfg.translate ? trans.get() : nullptr;
    for (const Bytes &text : texts) {
      SCOPED_TRACE(testing::Message() << "mb " << cfg.multi_byte << " icase " << cfg.icase
                                      << " trans " << cfg.translate << " init "
                                      << cfg.init_len << " text " << text.size());
      const int n = static_cast<int>(text.size());
      // Reference: translate, decode from each character start with a fresh
      // state, fold; a byte that is no character stands for itself.
      Bytes translated = text;
      if (tr)
        for (char &ch : translated) ch = tr[static_cast<unsigned char>(ch)];
      std::vector<wint_t> ref_wcs(n, WEOF);
      Bytes ref_mbs = translated;
      for (int p = 0; p < n;) {
        if (!cfg.multi_byte) {
          unsigned char ch = static_cast<unsigned char>(translated[p]);
          ref_wcs[p] = ch;
          if (cfg.icase && islower(ch)) ref_mbs[p] = static_cast<char>(toupper(ch));
          ++p;
          continue;
        }
        mbstate_t st = {};
        wchar_t wc;
        size_t l = mbrtowc(&wc, translated.data() + p, n - p, &st);
        if (l == 0 || l > static_cast<size_t>(n - p)) {
          ref_wcs[p] = static_cast<unsigned char>(translated[p]);
          ++p;
          continue;
        }
        wint_t v = wc;
        if (cfg.icase && iswlower(v)) {
          v = towupper(v);
          char enc[MB_LEN_MAX];
          mbstate_t est = {};
          ASSERT_EQ(wcrtomb(enc, static_cast<wchar_t>(v), &est), l);  // texts keep lengths
          ref_mbs.replace(p, l, enc, l);
        }
        ref_wcs[p] = v;
        p += static_cast<int>(l);
      }
      auto ref_ctx = [&](int idx) -> unsigned {
        if (idx < 0) return CTX_NEWLINE | CTX_BEGBUF;
        while (ref_wcs[idx] == WEOF) --idx;
        wint_t v = ref_wcs[idx];
        if (cfg.multi_byte) {
          if (iswalnum(v) || v == L'_') return CTX_WORD;
        } else if (isalnum(static_cast<int>(v)) || v == '_') {
          return CTX_WORD;
        }
        return v == L'\n' ? CTX_NEWLINE : 0;
      };

      allocate(text, cfg.init_len, cfg.icase, tr);
      for (int step = 0; step < 150; ++step) {
        int to = std::uniform_int_distribution<int>(0, n)(rng);
        ASSERT_EQ(re_string_reconstruct(&str_, to, 0, &preg_), REG_NOERROR);
        if (step % 3 == 0) extend_fully();
        SCOPED_TRACE(testing::Message() << "window at " << to << " step " << step);
        ASSERT_EQ(str_.raw_mbs_idx, to);
        ASSERT_EQ(str_.len, n - to);
        ASSERT_EQ(str_.stop, n - to);
        ASSERT_EQ(str_.cur_idx, 0);
        ASSERT_LE(str_.valid_len, str_.mbs_allocated || cfg.multi_byte ? str_.bufs_len : n);
        EXPECT_EQ(str_.tip_context, ref_ctx(to - 1));
        if (step % 3 == 0) {
          ASSERT_EQ(str_.valid_len, n - to);
        }
        bool leading = true;  // bytes before the first character start
        for (int i = 0; i < str_.valid_len; ++i) {
          if (cfg.multi_byte) {
            ASSERT_EQ(str_.wcs[i], ref_wcs[to + i]) << "byte " << i;
          }
          leading = leading && cfg.multi_byte && str_.wcs[i] == WEOF;
          if (!leading) {
            ASSERT_EQ(str_.mbs[i], static_cast<unsigned char>(ref_mbs[to + i])) << i;
          }
          ASSERT_EQ(ctx(i), ref_ctx(to + i)) << "byte " << i;
        }
      }
      re_string_destruct(&str_);
      live_ = false;
    }
  }
}

}  // namespace
}  // namespace posre
