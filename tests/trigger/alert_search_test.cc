#include "trigger/alert_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace trigger {
namespace {

// Text dense in near misses of both needles, so that the vector filters pass
// many candidates to the full compare.
std::string NearMissText(std::mt19937_64& rng, size_t size) {
  static const std::string_view kPieces[] = {"** Alert", "** alert", "*A", "* Alert", "**Alert", "** Aler",
                                             "zavik.so", "zavik.s", "zavi", "zak", "z", "k", "*", "A", "x",
                                             "\n", "avik.so", "zavik.sO"};
  std::string text;
  while (text.size() < size) text += kPieces[rng() % std::size(kPieces)];
  text.resize(size);
  return text;
}

size_t Expected(std::string_view text, std::string_view needle, size_t from, size_t to) {
  if (to < from || to - from < needle.size()) return kNotFound;
  const size_t pos = text.substr(0, to).find(needle, from);
  return pos == std::string_view::npos ? kNotFound : pos;
}

size_t ExpectedLast(std::string_view text, std::string_view needle, size_t from, size_t to) {
  if (to < from || to - from < needle.size()) return kNotFound;
  const size_t pos = text.substr(0, to).rfind(needle);
  return pos == std::string_view::npos || pos < from ? kNotFound : pos;
}

// Every implementation against the plain string search, over all ranges of
// short texts (the vector loops' tails) and random ranges of long ones.
TEST(AlertSearchTest, AgreesWithPlainSearchOnEveryRange) {
  std::mt19937_64 rng(7);
  for (const SearchKind kind : AvailableSearchKinds()) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (int round = 0; round < 25; ++round) {
      const std::string text = NearMissText(rng, 1 + rng() % 160);
      const char* s = text.data();
      for (size_t from = 0; from <= text.size(); ++from) {
        for (size_t to = from; to <= text.size(); ++to) {
          ASSERT_EQ(FindSeparatorWith(kind, s, from, to), Expected(text, kAlertSeparator, from, to))
              << from << " " << to << " in " << text;
          ASSERT_EQ(FindModuleMarkerWith(kind, s, from, to), Expected(text, kModuleMarker, from, to))
              << from << " " << to << " in " << text;
        }
      }
    }
    const std::string text = NearMissText(rng, 100000);
    for (int round = 0; round < 2000; ++round) {
      const size_t from = rng() % text.size();
      const size_t to = from + rng() % (text.size() - from + 1);
      ASSERT_EQ(FindSeparatorWith(kind, text.data(), from, to), Expected(text, kAlertSeparator, from, to));
      ASSERT_EQ(FindModuleMarkerWith(kind, text.data(), from, to), Expected(text, kModuleMarker, from, to));
    }
  }
}

TEST(AlertSearchTest, LastSeparatorAgreesWithPlainSearch) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::string text = NearMissText(rng, 1 + rng() % 120);
    for (size_t from = 0; from <= text.size(); ++from) {
      for (size_t to = from; to <= text.size(); ++to) {
        ASSERT_EQ(FindLastSeparator(text.data(), from, to), ExpectedLast(text, kAlertSeparator, from, to))
            << from << " " << to << " in " << text;
      }
    }
  }
}

// The needles must be found wherever they stand relative to the vector
// rounds (up to 256 bytes) and their tails, as the very last bytes included.
TEST(AlertSearchTest, FindsNeedlesAtEveryOffsetOfTheVectorRounds) {
  for (const SearchKind kind : AvailableSearchKinds()) {
    for (size_t size = 8; size <= 330; ++size) {
      for (size_t at = 0; at + 8 <= size; ++at) {
        std::string text(size, 'z');  // the first byte of the marker everywhere
        text.replace(at, 8, kModuleMarker);
        ASSERT_EQ(FindModuleMarkerWith(kind, text.data(), 0, size), at) << static_cast<int>(kind) << " " << size;
        text.assign(size, '*');
        text.replace(at, 8, kAlertSeparator);
        ASSERT_EQ(FindSeparatorWith(kind, text.data(), 0, size), at) << static_cast<int>(kind) << " " << size;
        ASSERT_EQ(FindSeparatorWith(kind, text.data(), 0, at + 7), kNotFound);
      }
    }
  }
}

}  // namespace
}  // namespace trigger
