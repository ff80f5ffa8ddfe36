#include "text_scan/literal_finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using text_scan::LiteralFinder;

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Leftmost non-overlapping occurrences by a plain Boyer-Moore search, at most `cap`.
std::vector<std::size_t> plain_all(std::string_view hay, std::string_view needle, std::size_t cap) {
  std::vector<std::size_t> out;
  const std::boyer_moore_searcher searcher(needle.begin(), needle.end());
  for (auto at = hay.begin(); out.size() < cap;) {
    at = std::search(at, hay.end(), searcher);
    if (at == hay.end()) break;
    out.push_back(static_cast<std::size_t>(at - hay.begin()));
    at += static_cast<std::ptrdiff_t>(needle.size());
  }
  return out;
}

// The vector scan against a plain search: every needle length, every start offset, both
// cases, haystacks that end anywhere in the vector steps.
TEST(LiteralFinder, AgreesWithAPlainSearch) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 3);
  const char alphabet[] = {'a', 'b', 'A', '\n'};
  for (int round = 0; round < 300; ++round) {
    std::string hay(static_cast<std::size_t>(round % 97 + 1), 'x');
    for (char& c : hay)
      c = alphabet[pick(rng)];
    const std::size_t k = static_cast<std::size_t>(round % 5 + 1);
    std::string needle(k, 'a');
    for (char& c : needle)
      c = "ab"[pick(rng) % 2];
    const std::string lower = lowered(hay);
    const LiteralFinder exact(needle, false);
    const LiteralFinder folded(needle, true);
    for (std::size_t from = 0; from <= hay.size(); ++from) {
      EXPECT_EQ(exact.find(hay, from), std::string_view(hay).find(needle, from)) << hay;
      EXPECT_EQ(folded.find(hay, from), std::string_view(lower).find(needle, from)) << hay;
    }
    EXPECT_EQ(exact.find_all(hay, 1000), plain_all(hay, needle, 1000)) << hay;
    EXPECT_EQ(folded.find_all(hay, 3), plain_all(lower, needle, 3)) << hay;
  }
}

TEST(LiteralFinder, FoldingLowersTheNeedle) {
  const LiteralFinder folded("NeEdLe-0", true);
  EXPECT_EQ(folded.needle(), "needle-0");
  EXPECT_EQ(folded.find("xx nEEDLE-0"), 3u);
  EXPECT_TRUE(folded.verify_at("NEEDLE-0"));
  EXPECT_FALSE(folded.verify_at("NEEDLE_0"));
  const LiteralFinder exact("NeEdLe", false);
  EXPECT_EQ(exact.needle(), "NeEdLe");
  EXPECT_EQ(exact.find("needle NeEdLe"), 7u);
  EXPECT_FALSE(exact.verify_at("needle"));
  // Nothing to find: an empty needle, a start past the end, a haystack shorter than the needle.
  EXPECT_EQ(LiteralFinder("", false).find("abc"), std::string_view::npos);
  EXPECT_EQ(exact.find("NeEdLe", 1), std::string_view::npos);
  EXPECT_EQ(exact.find("NeEdLe", 7), std::string_view::npos);
  EXPECT_TRUE(LiteralFinder("", true).find_all("abc", 10).empty());
}

TEST(LiteralFinder, NeedlesTheFilterCannotTellApartAreStillFoundExactly) {
  // The filter bytes of a long run of one letter match nearly everywhere in long runs of that
  // letter, so the search goes on by another road; hits before, at and after that point, across
  // the 1 MiB windows of the folding road, come out exactly as a plain search gives them.
  std::string hay;
  for (int i = 0; i < 3000; ++i)
    hay += std::string(999, 'a') + "b";
  const std::size_t tail = hay.size();
  hay += std::string(1000, 'A') + "b" + std::string(1000, 'a') + std::string(1 << 20, 'A');
  const std::string needle(1000, 'a');
  const std::string lower = lowered(hay);
  const LiteralFinder exact(needle, false);
  const LiteralFinder folded(needle, true);
  EXPECT_EQ(exact.find(hay), tail + 1001);
  EXPECT_EQ(folded.find(hay), tail);
  EXPECT_EQ(folded.find(hay, tail + 1), tail + 1001);
  for (const std::size_t cap : {std::size_t{1}, std::size_t{5}, std::size_t{100000}}) {
    EXPECT_EQ(exact.find_all(hay, cap), plain_all(hay, needle, cap)) << cap;
    EXPECT_EQ(folded.find_all(hay, cap), plain_all(lower, needle, cap)) << cap;
  }
}

}  // namespace
