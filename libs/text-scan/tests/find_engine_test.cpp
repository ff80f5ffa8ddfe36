#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_scan/find_engine.hpp"

namespace {

using text_scan::find_bytes;
using text_scan::find_matches;
using text_scan::HexMatch;
using text_scan::TextMatch;
using Hits = std::vector<TextMatch>;

struct Mode {
  bool case_sensitive;
  bool unicode;
};
constexpr Mode EXACT{true, false};
constexpr Mode ASCII{false, false};
constexpr Mode UNICODE{false, true};

TEST(FindMatches, Cases) {
  const struct {
    const char* name;
    std::string bytes;
    std::string query;
    Mode mode;
    Hits hits;
  } cases[] = {
      {"aa in aaa, exact", "aaa", "aa", EXACT, {{0, 0, 2}}},
      {"aa in aaa, ascii", "aaa", "aa", ASCII, {{0, 0, 2}}},
      {"aa in aaa, unicode", "aaa", "aa", UNICODE, {{0, 0, 2}}},
      {"ascii fold over lines", "xAB\ncab", "ab", ASCII, {{0, 1, 3}, {1, 1, 3}}},
      {"exact keeps case", "xAB\ncab", "ab", EXACT, {{1, 1, 3}}},
      {"unicode folds e-acute", "\xC3\x89t\xC3\xA9", "\xC3\xA9", UNICODE, {{0, 0, 1}, {0, 2, 3}}},
      {"ascii does not fold e-acute", "\xC3\x89t\xC3\xA9", "\xC3\xA9", ASCII, {{0, 2, 3}}},
      {"case-sensitive wins over unicode", "\xC3\x89", "\xC3\xA9", {true, true}, {}},
      {"line feed in query", "a\nb", "a\nb", ASCII, {}},
      {"empty query", "abc", "", EXACT, {}},
      {"ill-formed byte counts one column", "\xFF\xFEzz", "zz", EXACT, {{0, 2, 4}}},
      {"wide characters before the hit",
       "\xE2\x82\xAC\xE2\x82\xAC ok\nok",
       "ok",
       ASCII,
       {{0, 3, 5}, {1, 0, 2}}},
      {"metacharacters are literal", "a.b (x+y)* a?b", "(x+y)*", UNICODE, {{0, 4, 10}}},
      {"dot does not match any byte", "axb a.b", "a.b", UNICODE, {{0, 4, 7}}},
      {"every escaped character is literal",
       "x #$&()*+-.?[\\]^{|}~ y",
       "#$&()*+-.?[\\]^{|}~",
       UNICODE,
       {{0, 2, 20}}},
      {"other punctuation needs no escape",
       "a/b,c;d:e@f=g!h'i\"j%k<l>m`n",
       "!h'i\"j%k<l>m`",
       UNICODE,
       {{0, 13, 26}}},
      {"many lines", "one\ntwo\n\nthree two\n", "two", ASCII, {{1, 0, 3}, {3, 6, 9}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_matches(c.bytes, c.query, c.mode.case_sensitive, c.mode.unicode), c.hits)
        << c.name;
  }
}

TEST(FindMatches, OversizedUnicodeExpressionFindsNothing) {
  // Every letter of a long query expands into a case-folded class; past the program budget the
  // expression does not build and the search quietly finds nothing.
  const std::string query(200000, 'k');
  EXPECT_TRUE(find_matches(query, query, false, true).empty());
  EXPECT_EQ(find_matches(query, query, false, false).size(), 1u);
}

TEST(FindBytes, Cases) {
  using Bytes = std::vector<std::uint8_t>;
  using Found = std::vector<HexMatch>;
  const struct {
    std::string bytes;
    Bytes pattern;
    Found hits;
  } cases[] = {
      {"\xAA\xAA\xAA", {0xAA, 0xAA}, {{0, 2}}},
      {"\xAA\xAA\xAA\xAA", {0xAA, 0xAA}, {{0, 2}, {2, 4}}},
      {"\xAA", {0xAA, 0xAA}, {}},
      {std::string("x\0\xDE\xAD", 4), {0xDE, 0xAD}, {{2, 4}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_bytes(c.bytes, c.pattern), c.hits);
}

}  // namespace

TEST(FindMatches, AsciiInsensitiveFindsHitsAcrossWindowEdges) {
  // The lowered windows are 1 MiB; hits that straddle an edge, sit right on it or overlap a
  // previous hit's tail must come out exactly as a search over the whole buffer would give.
  constexpr std::size_t MIB = 1 << 20;
  std::string bytes(3 * MIB + 100, 'x');
  const std::vector<std::size_t> at = {0, MIB - 3, 2 * MIB - 6, 2 * MIB, 3 * MIB + 90};
  for (const std::size_t a : at)
    bytes.replace(a, 6, "NeEdLe");
  const auto hits = find_matches(bytes, "needle", false, false);
  ASSERT_EQ(hits.size(), at.size());
  for (std::size_t i = 0; i < at.size(); ++i)
    EXPECT_EQ(hits[i], (TextMatch{0, at[i], at[i] + 6})) << i;
}

TEST(FindMatches, HitListsStopAtTheCap) {
  const std::string bytes(text_scan::MATCH_CAP * 2 + 7, 'a');
  for (const bool cs : {false, true})
    EXPECT_EQ(find_matches(bytes, "a", cs, false).size(), text_scan::MATCH_CAP) << cs;
  EXPECT_EQ(find_matches(bytes, "A", false, true).size(), text_scan::MATCH_CAP);
  const std::uint8_t pattern[] = {'a'};
  EXPECT_EQ(text_scan::find_bytes(bytes, pattern).size(), text_scan::MATCH_CAP);
}
