// Code-point ranges as UTF-8 byte sequences: for a table of ranges (every
// length boundary, the surrogates, the five- and six-byte forms, single
// points) and for random ones, the sequences match exactly the encodings
// of the range's characters, each once, in increasing order; and every
// string they match is one the C library's decoder reads, under C.UTF-8,
// as one character of the range.  The decoder's state machine splits
// byte strings into characters exactly as the C library's decoder does.

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "support/locale.h"
#include "utf8/utf8.h"

namespace posre {
namespace {

std::vector<utf8_sequence> SequencesOf(uint32_t lo, uint32_t hi) {
  std::vector<utf8_sequence> out;
  utf8_sequences(lo, hi, [&](const utf8_sequence &s) { out.push_back(s); });
  return out;
}

bool Matches(const utf8_sequence &s, const unsigned char *bytes, int n) {
  if (s.n != n) return false;
  for (int i = 0; i < n; ++i)
    if (bytes[i] < s.ranges[i].lo || bytes[i] > s.ranges[i].hi) return false;
  return true;
}

// How many strings the sequences match.
unsigned long long StringsMatched(const std::vector<utf8_sequence> &seqs) {
  unsigned long long total = 0;
  for (const utf8_sequence &s : seqs) {
    unsigned long long n = 1;
    for (int i = 0; i < s.n; ++i) n *= s.ranges[i].hi - s.ranges[i].lo + 1u;
    total += n;
  }
  return total;
}

// Characters in [lo, hi].
unsigned long long CharsIn(uint32_t lo, uint32_t hi) {
  if (lo > hi) return 0;
  unsigned long long n = static_cast<unsigned long long>(hi) - lo + 1;
  const uint32_t slo = lo > 0xd800 ? lo : 0xd800, shi = hi < 0xdfff ? hi : 0xdfff;
  if (slo <= shi) n -= shi - slo + 1;
  return n;
}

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

// Checks the sequences of [lo, hi] at the code points `probes` (each
// matched once when a character of the range, never otherwise), their
// order, and that they match no more strings than the range has
// characters.
void CheckRange(uint32_t lo, uint32_t hi, const std::vector<uint32_t> &probes) {
  SCOPED_TRACE(testing::Message() << std::hex << "range " << lo << ".." << hi);
  const std::vector<utf8_sequence> seqs = SequencesOf(lo, hi);
  EXPECT_EQ(StringsMatched(seqs), CharsIn(lo, hi));
  for (size_t i = 1; i < seqs.size(); ++i) {
    // Increasing: the previous sequence's highest string is below this
    // one's lowest (shorter strings encode smaller code points).
    const utf8_sequence &a = seqs[i - 1], &b = seqs[i];
    bool below = a.n < b.n;
    if (a.n == b.n)
      for (int k = 0; k < a.n; ++k)
        if (a.ranges[k].hi != b.ranges[k].lo) {
          below = a.ranges[k].hi < b.ranges[k].lo;
          break;
        }
    EXPECT_TRUE(below) << "sequence " << i;
  }
  for (uint32_t cp : probes) {
    if (cp > kUtf8MaxCodePoint) continue;
    const std::vector<unsigned char> enc = Encode(cp);
    unsigned char mine[kUtf8MaxLength];
    ASSERT_EQ(utf8_encode(cp, mine), static_cast<int>(enc.size())) << std::hex << cp;
    EXPECT_EQ(memcmp(mine, enc.data(), enc.size()), 0) << std::hex << cp;
    int hits = 0;
    for (const utf8_sequence &s : seqs) hits += Matches(s, enc.data(), static_cast<int>(enc.size()));
    const bool in = cp >= lo && cp <= hi && utf8_is_char(cp);
    EXPECT_EQ(hits, in ? 1 : 0) << std::hex << "code point " << cp;
  }
}

std::vector<uint32_t> ProbesAround(uint32_t lo, uint32_t hi, std::mt19937 &rng) {
  std::vector<uint32_t> p;
  for (uint32_t base : {lo, hi, 0x7fu, 0x7ffu, 0xd7ffu, 0xe000u, 0xffffu, 0x1fffffu, 0x3ffffffu})
    for (int d = -2; d <= 2; ++d) p.push_back(base + static_cast<uint32_t>(d));
  std::uniform_int_distribution<uint32_t> in(lo, hi);
  for (int i = 0; i < 200; ++i) p.push_back(in(rng));
  return p;
}

TEST(Utf8Test, SequencesCoverExactlyTheRange) {
  struct Range {
    uint32_t lo, hi;
  };
  const Range table[] = {
      {0, 0x7f},          {0, 0x80},          {0x7f, 0x800},      {0x41, 0x41},
      {0x80, 0x7ff},      {0x3b1, 0x3c9},     {0x400, 0x44f},     {0x4e00, 0x9fff},
      {0xd7ff, 0xe000},   {0xd800, 0xdfff},   {0xd000, 0xffff},   {0xfffd, 0x10000},
      {0x10000, 0x10ffff}, {0x10ffff, 0x110000}, {0x1fffff, 0x200000}, {0x200000, 0x3ffffff},
      {0x3ffffff, 0x4000000}, {0, kUtf8MaxCodePoint}, {0x12345, 0x6789abc}, {5, 4},
  };
  std::mt19937 rng(7);
  for (const Range &r : table) {
    // Small ranges are checked at every code point.
    std::vector<uint32_t> probes = ProbesAround(r.lo, r.hi, rng);
    if (r.hi >= r.lo && r.hi - r.lo < 0x20000)
      for (uint32_t cp = r.lo >= 4 ? r.lo - 4 : 0; cp <= r.hi + 4; ++cp) probes.push_back(cp);
    CheckRange(r.lo, r.hi, probes);
  }
  // Ranges past the largest code point are clipped to it.
  EXPECT_EQ(StringsMatched(SequencesOf(0x7ffffff0, 0xffffffff)), 16u);
}

TEST(Utf8Test, RandomRangesCoverExactlyTheRange) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Ends of random magnitude, so that every length is met.
    auto end = [&] { return static_cast<uint32_t>(rng() >> (1 + rng() % 31)); };
    uint32_t lo = end(), hi = end();
    if (lo > hi) std::swap(lo, hi);
    CheckRange(lo, hi, ProbesAround(lo, hi, rng));
  }
}

// Strings the sequences match, drawn at random, decode with the C
// library under C.UTF-8 to one character of the range, all bytes used.
TEST(Utf8Test, MatchedStringsDecodeToCharactersOfTheRange) {
  posre_test::ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  std::mt19937 rng(5);
  const uint32_t ranges[][2] = {{0x80, 0x7ff},        {0x800, 0xffff},   {0xd000, 0xe100},
                                {0x10000, 0x10ffff},  {0x110000, 0x1fffff}, {0x1fff00, 0x4000100},
                                {0x7fff0000, 0x7fffffff}, {0x61, 0x3000}};
  for (const auto &r : ranges) {
    for (const utf8_sequence &s : SequencesOf(r[0], r[1])) {
      for (int k = 0; k < 20; ++k) {
        char bytes[kUtf8MaxLength];
        for (int i = 0; i < s.n; ++i)
          bytes[i] = static_cast<char>(s.ranges[i].lo + rng() % (s.ranges[i].hi - s.ranges[i].lo + 1u));
        mbstate_t st;
        memset(&st, 0, sizeof st);
        wchar_t wc = 0;
        const size_t n = mbrtowc(&wc, bytes, static_cast<size_t>(s.n), &st);
        ASSERT_EQ(n, static_cast<size_t>(s.n)) << std::hex << "range " << r[0] << ".." << r[1];
        EXPECT_GE(static_cast<uint32_t>(wc), r[0]);
        EXPECT_LE(static_cast<uint32_t>(wc), r[1]);
      }
    }
  }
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
  // The encoder's output is one character of its full length.
  for (uint32_t cp : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u,
                      0x10ffffu, 0x110000u, 0x1fffffu, 0x200000u, 0x3ffffffu, 0x4000000u,
                      0x7fffffffu}) {
    unsigned char enc[kUtf8MaxLength];
    const int n = utf8_encode(cp, enc);
    EXPECT_EQ(FirstCharLength(enc, n), n) << std::hex << cp;
  }
}

}  // namespace
}  // namespace posre
