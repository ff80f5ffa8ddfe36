#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "plimbar/utf8.hpp"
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
  // Hits that straddle a 1 MiB edge, sit right on it or overlap a previous hit's tail must come
  // out exactly as a search over the whole buffer would give.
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

namespace {

// A plain reference search: leftmost non-overlapping occurrences by std::string::find on the
// text and query with their ASCII letters lowered when `fold`, turned into lines and columns
// the way the viewer counts them (from the line start, or from the previous hit's end on the
// same line).
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Hits reference(const std::string& bytes, const std::string& query, bool fold) {
  const std::string hay = fold ? lowered(bytes) : bytes;
  const std::string needle = fold ? lowered(query) : query;
  Hits out;
  std::size_t prev_end = 0;
  std::uint64_t prev_line = 0;
  std::uint64_t prev_col = 0;
  for (std::size_t at = hay.find(needle);
       at != std::string::npos && out.size() < text_scan::MATCH_CAP;
       at = hay.find(needle, at + needle.size())) {
    const auto line = static_cast<std::uint64_t>(
        std::count(hay.begin(), hay.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const std::size_t lf = at == 0 ? std::string::npos : hay.rfind('\n', at - 1);
    const std::size_t line_start = lf == std::string::npos ? 0 : lf + 1;
    const bool same_line = !out.empty() && line == prev_line;
    const std::size_t from = same_line ? prev_end : line_start;
    const std::uint64_t col =
        (same_line ? prev_col : 0) +
        plimbar::utf8_char_count(std::string_view(bytes).substr(from, at - from));
    const std::uint64_t end =
        col + plimbar::utf8_char_count(std::string_view(bytes).substr(at, needle.size()));
    out.push_back(TextMatch{line, col, end});
    prev_end = at + needle.size();
    prev_line = line;
    prev_col = end;
  }
  return out;
}

void expect_like_reference(const std::string& bytes, const std::string& query,
                           const std::string& name) {
  EXPECT_EQ(find_matches(bytes, query, false, false), reference(bytes, query, true)) << name;
  EXPECT_EQ(find_matches(bytes, query, true, false), reference(bytes, query, false)) << name;
}

}  // namespace

TEST(FindMatches, LiteralHitsAtBlockEdgesAndBufferEnds) {
  // Needles of every length up to past two vector blocks, with exact and mixed-case copies put
  // just before, on and after 16-, 32- and 64-byte edges and flush with both ends of the buffer.
  const std::string alphabet = "Needle-0@`[{z\xC1\xE1";
  const std::vector<std::size_t> sizes = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 130, 200};
  for (std::size_t k = 1; k <= 70; ++k) {
    std::string query;
    for (std::size_t i = 0; i < k; ++i)
      query.push_back(alphabet[(i * 7 + k) % alphabet.size()]);
    std::string copy = query;
    for (std::size_t i = 0; i < copy.size(); i += 2)
      if (copy[i] >= 'a' && copy[i] <= 'z') copy[i] = static_cast<char>(copy[i] - 'a' + 'A');
    for (const std::size_t size : sizes) {
      if (size < k) continue;
      for (const std::size_t edge : {0, 16, 32, 64, 128}) {
        for (const std::size_t at : {edge == 0 ? 0 : edge - 1, edge, edge + 1}) {
          if (at + k > size) continue;
          for (const std::string* put : {&copy, &query}) {
            std::string bytes(size, 'x');
            bytes.replace(at, k, *put);
            bytes.replace(size - k, k, *put);  // and one flush with the end
            expect_like_reference(bytes, query,
                                  "k=" + std::to_string(k) + " size=" + std::to_string(size) +
                                      " at=" + std::to_string(at) + " " + *put);
          }
        }
      }
      // The reference must not be trivially empty: a lone copy at the end is found.
      const Hits last = {{0, size - k, size}};
      EXPECT_EQ(find_matches(std::string(size - k, 'x') + copy, query, false, false), last);
      EXPECT_EQ(find_matches(std::string(size - k, 'x') + query, query, true, false), last);
    }
  }
}

TEST(FindMatches, LiteralSearchesAgreeWithAReferenceSearch) {
  // Small alphabets make repeats and overlapping occurrences common. '@' and '`', '[' and '{',
  // 0xC1 and 0xE1 differ only in bit 0x20 like the two cases of a letter, yet never match each
  // other; bytes from 0x80 up fold to nothing.
  const std::vector<std::string> alphabets = {"aA", "abAB", "aA@`[{", "Aa\xC1\xE1\xC3\xA9",
                                              "aB\n c"};
  std::mt19937 rng(12345);
  for (const auto& alphabet : alphabets) {
    auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
    for (int round = 0; round < 300; ++round) {
      std::string bytes(rng() % 300, ' ');
      for (char& c : bytes)
        c = pick();
      std::string query(1 + rng() % 6, ' ');
      for (char& c : query)
        c = pick();
      if (query.find('\n') != std::string::npos) continue;
      expect_like_reference(bytes, query, alphabet + " / " + query + " / " + bytes);
    }
  }
  // Long and empty lines between hits, so line feeds are counted over long stretches.
  std::string text;
  for (std::size_t i = 0; i < 400; ++i) {
    text += std::string((i * 37) % 101, i % 2 == 0 ? 'x' : '\xE9');
    if (i % 3 == 0) text += "hIt";
    text += i % 7 == 0 ? "\n\n" : "\n";
  }
  expect_like_reference(text, "hit", "long lines");
  EXPECT_EQ(find_matches(text, "HIT", false, false).size(), 134u);

  // A needle whose filter bytes match almost everywhere: the search goes on by another road
  // and still finds exactly the hits.
  std::string runs;
  for (int i = 0; i < 3000; ++i)
    runs += std::string(999, 'a') + "b";
  const std::size_t tail = runs.size();
  runs += std::string(1000, 'A') + "b" + std::string(1000, 'a');
  const std::string many_a(1000, 'a');
  EXPECT_EQ(find_matches(runs, many_a, false, false),
            (Hits{{0, tail, tail + 1000}, {0, tail + 1001, tail + 2001}}));
  EXPECT_EQ(find_matches(runs, many_a, true, false), (Hits{{0, tail + 1001, tail + 2001}}));

  // Overlapping occurrences: leftmost first, never overlapping.
  EXPECT_EQ(find_matches("aAaAa", "AA", false, false), (Hits{{0, 0, 2}, {0, 2, 4}}));
  EXPECT_EQ(find_matches(std::string(70, 'A'), "aaa", false, false).size(), 23u);
}
