// The UTF-8 decoder's state machine splits byte strings into characters
// exactly as the C library's decoder does under C.UTF-8: every string of
// one and two bytes, every lead and second byte followed by continuation
// bytes at the edges of the ranges that matter, and the shortest form of
// code points at every length boundary.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "support/locale.h"
#include "utf8/utf8.h"

namespace posre {
namespace {

// The encoding of cp as the decoder defines it, written from its rules
// (not from utf8_encode's loop): the shortest form, lead byte marking the
// length.
std::vector<unsigned char> Encode(uint32_t cp) {
  static const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000u};
  int n = 1;
  while (cp >= limits[n - 1]) ++n;
  std::vector<unsigned char> out(n);
  if (n == 1) {
    out[0] = static_cast<unsigned char>(cp);
    return out;
  }
  static const unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
  for (int i = n - 1; i >= 1; --i, cp >>= 6) out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  out[0] = static_cast<unsigned char>(lead[n] | cp);
  return out;
}

// What the state machine makes of the start of `bytes` when the text ends
// after them: the length of the character there, or -1 when they begin
// none (invalid, or cut off by the end: the first byte is then a
// character of its own).
int FirstCharLength(const unsigned char *bytes, int n) {
  unsigned char state = kUtf8Boundary;
  for (int i = 0; i < n; ++i) {
    state = utf8_decode_step(state, bytes[i]);
    if (state == kUtf8Invalid) return -1;
    if (state == kUtf8Boundary) return i + 1;
  }
  return -1;
}

// The same from mbrtowc, for which a NUL is a character of length 1.
// The library may call a prefix that no continuation can complete "cut
// off" rather than invalid; at the end of the text both leave the first
// byte a character of its own.
int LibraryFirstCharLength(const unsigned char *bytes, int n) {
  mbstate_t st;
  memset(&st, 0, sizeof st);
  wchar_t wc;
  const size_t r = mbrtowc(&wc, reinterpret_cast<const char *>(bytes), static_cast<size_t>(n), &st);
  if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return -1;
  return r == 0 ? 1 : static_cast<int>(r);
}

TEST(Utf8Test, DecoderStepsAsTheLibraryDecodes) {
  posre_test::ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  // Every string of one and two bytes; then every lead and second byte
  // followed by continuation bytes at the edges of the ranges that
  // matter, and by bytes that end a character early.
  unsigned char b[kUtf8MaxLength];
  for (int x = 0; x < 256; ++x) {
    b[0] = static_cast<unsigned char>(x);
    ASSERT_EQ(FirstCharLength(b, 1), LibraryFirstCharLength(b, 1)) << std::hex << x;
    for (int y = 0; y < 256; ++y) {
      b[1] = static_cast<unsigned char>(y);
      ASSERT_EQ(FirstCharLength(b, 2), LibraryFirstCharLength(b, 2)) << std::hex << x << " " << y;
    }
  }
  static const unsigned char tails[] = {0x00, 0x41, 0x7f, 0x80, 0x83, 0x84, 0x87, 0x88,
                                        0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xe0, 0xff};
  std::mt19937 rng(3);
  for (int x = 0xc0; x < 256; ++x) {
    for (int y = 0x80; y < 0xc0; ++y) {
      for (int round = 0; round < 8; ++round) {
        b[0] = static_cast<unsigned char>(x);
        b[1] = static_cast<unsigned char>(y);
        for (int i = 2; i < kUtf8MaxLength; ++i)
          b[i] = round == 0 ? 0x80 : round == 1 ? 0xbf : tails[rng() % sizeof tails];
        for (int n = 3; n <= kUtf8MaxLength; ++n)
          ASSERT_EQ(FirstCharLength(b, n), LibraryFirstCharLength(b, n))
              << std::hex << x << " " << y << " " << int{b[2]} << " " << int{b[3]} << " "
              << int{b[4]} << " " << int{b[5]} << ", " << n << " bytes";
      }
    }
  }
  // The shortest form of a code point at each length boundary is one
  // character of its full length; a surrogate is none.
  for (uint32_t cp : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u,
                      0x10ffffu, 0x110000u, 0x1fffffu, 0x200000u, 0x3ffffffu, 0x4000000u,
                      0x7fffffffu, 0xd800u}) {
    const std::vector<unsigned char> enc = Encode(cp);
    const int n = static_cast<int>(enc.size());
    EXPECT_EQ(FirstCharLength(enc.data(), n), cp == 0xd800u ? -1 : n) << std::hex << cp;
  }
}

}  // namespace
}  // namespace posre
