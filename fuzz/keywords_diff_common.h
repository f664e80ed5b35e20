// Differential check of keyword lists: a pattern that is a list of a few
// dozen to a few hundred generated words, searched by default under a
// cache budget too small for the lazy DFA's states (so that the word-list
// automaton answers, when the list qualifies) and by the reference
// search, through every call of prefilter_diff_common.h.  Shared by
// fuzz/keywords_diff_fuzz.cpp and tests/fuzz_regression_test.cpp.
//
// Input: byte 0 flags (bit 0 REG_ICASE, bit 1 REG_NEWLINE, bit 2
// REG_NOSUB, bit 3 a budget of 2 KiB instead of 1 byte, bit 4 the
// C.UTF-8 locale instead of C, bit 5 an empty word, bit 6 a word anchor
// on each side of the list), bytes 1-3 the search parameters of
// prefilter_diff_common.h (its bytes 5-7, with no tiny-budget or
// translation bits), then the material of the list.  A pattern of
// hundreds of words does not fit libFuzzer's input size, so the words
// come from a generator seeded by the whole input, over a small alphabet
// (ASCII letters of both cases, é and 中), so that they share prefixes,
// hold one another and overlap in the subject; the input's bytes after
// the first four choose how many words there are and how long.  The
// subject is made of words of the list, near misses and separators.
//
// Cost: that of one prefilter_diff input over a pattern of some hundreds
// of nodes (its subject is cut to fit), a few tens of milliseconds under
// the sanitizers.  Not thread-safe: it sets the locale.

#ifndef POSRE_KEYWORDS_DIFF_COMMON_H
#define POSRE_KEYWORDS_DIFF_COMMON_H 1

#include <locale.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "prefilter_diff_common.h"

namespace posre_keywords {

// splitmix64: the generator's numbers.
struct mix {
  uint64_t x;
  uint64_t next() {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

inline std::string check_keywords_diff(const uint8_t *data, size_t size) {
  uint8_t h[4] = {0, 0, 0, 0};
  memcpy(h, data, size < 4 ? size : 4);
  uint64_t seed = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001b3ull;
  mix rng{seed};
  posre_prefilter::chooser c(size > 4 ? data + 4 : data, size > 4 ? size - 4 : 0);

  static const char *const letters[] = {"a", "b", "c", "d", "e", "s", "t",
                                        "A", "B", "\xc3\xa9", "\xe4\xb8\xad"};
  const unsigned nletters = sizeof letters / sizeof letters[0];
  const unsigned nwords = 40 + c.below(200);
  const unsigned longest = 2 + c.below(10);
  std::vector<std::string> words;
  while (words.size() < nwords) {
    std::string w;
    for (unsigned k = 1 + rng.below(longest); k > 0; --k) w += letters[rng.below(nletters)];
    words.push_back(w);
    if (rng.below(2) == 0) words.push_back(w + letters[rng.below(nletters)] + "s");
    if (rng.below(3) == 0 && w.size() > 1) words.push_back(w.substr(0, w.size() - 1));
    if (rng.below(4) == 0) words.push_back(letters[rng.below(nletters)] + w);
  }
  std::string list;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) list += '|';
    list += words[i];
    if ((h[0] & 0x20) && i == words.size() / 2) list += '|';
  }
  const std::string pattern = (h[0] & 0x40) ? "\\<(" + list + ")\\>" : list;

  static const char *const separators[] = {" ", "\n", "_", "1", "\xc3", "\xc3\xa9", ""};
  std::string subject;
  while (subject.size() < 64) {
    std::string w = words[rng.below(static_cast<unsigned>(words.size()))];
    if (!w.empty() && rng.below(3) == 0) {
      const size_t at = rng.below(static_cast<unsigned>(w.size()));
      switch (rng.below(3)) {
        case 0: w.erase(at, 1); break;
        case 1: w[at] = static_cast<char>('a' + rng.below(5)); break;
        default: w.insert(at, 1, w[at]); break;
      }
    }
    subject += w;
    subject += separators[rng.below(sizeof separators / sizeof separators[0])];
  }

  // The input of prefilter_diff_common.h: raw pattern and subject, the
  // flags, the search parameters.
  std::string input(8, '\0');
  input[4] = static_cast<char>(0x40 | REG_EXTENDED | ((h[0] & 1) ? REG_ICASE : 0) |
                               ((h[0] & 2) ? REG_NEWLINE : 0) | ((h[0] & 4) ? REG_NOSUB : 0));
  input[5] = static_cast<char>(h[1]);
  input[6] = static_cast<char>(h[2]);
  input[7] = static_cast<char>(h[3] & 0x23);  // not_bol, not_eol, a fastmap edit
  input += pattern;
  input += '\0';
  input += subject;

  const char *locale = (h[0] & 0x10) ? "C.UTF-8" : "C";
  const char *before = setlocale(LC_ALL, nullptr);
  const std::string saved = before != nullptr ? before : "C";
  if (setlocale(LC_ALL, locale) == nullptr) return "";
  posre_prefilter::differ d(reinterpret_cast<const uint8_t *>(input.data()), input.size());
  d.force_budget((h[0] & 8) ? 2048 : 1);
  std::string failure = d.run();
  setlocale(LC_ALL, saved.c_str());
  if (!failure.empty()) failure = std::string("in ") + locale + ": " + failure;
  return failure;
}

}  // namespace posre_keywords

#endif  // POSRE_KEYWORDS_DIFF_COMMON_H
