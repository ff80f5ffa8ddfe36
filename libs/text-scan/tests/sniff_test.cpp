/*
 * Checks the text sniffer and the UTF-8 helpers against fixed byte strings with known answers.
 * Table rows pair an input with its expected result, and a loop runs them with EXPECT_EQ, so one
 * failing row does not hide the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "plimbar/utf8.hpp"
#include "text_scan/text_scan.hpp"

namespace {

using text_scan::looks_like_text;

std::string letters(std::size_t n) {
  return std::string(n, 'a');
}

TEST(LooksLikeText, Cases) {
  // A three-byte character (U+20AC) cut by the 8192-byte window edge.
  const std::string cut_window = letters(8191) + "\xE2\x82\xAC" + "tail";
  // The two control-byte rows pin the limit: 1 in 100 is refused, 1 in 101 passes. "\xFF" and
  // "def" are separate literals because a hex escape would swallow the letters d, e and f; the
  // zero-byte row passes length 5, since a plain literal would end at "ab".
  const struct {
    std::string name;
    std::string bytes;
    bool text;
  } cases[] = {
      {"empty", "", false},
      {"single letter", "a", true},
      {"single control byte", "\x01", false},
      {"one control in 100", letters(99) + "\x01", false},
      {"one control in 101", letters(100) + "\x01", true},
      {"tabs and line breaks are not control bytes", "a\tb\nc\rd\x0b\x0c", true},
      {"window ends inside a character", cut_window, true},
      {"file ends inside a character", "abc\xE2\x82", true},
      {"ill-formed byte",
       "abc\xFF"
       "def",
       false},
      {"surrogate encoding", "ab\xED\xA0\x80", false},
      {"overlong encoding", "ab\xC0\xAF", false},
      {"zero byte", std::string("ab\0cd", 5), false},
      {"zero byte past the window", letters(8192) + std::string(1, '\0'), true},
      {"ill-formed byte past the window", letters(8192) + "\xFF", true},
      {"non-ASCII text", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_text(c.bytes), c.text) << c.name;
}

TEST(Utf8, CharCountTreatsEachIllFormedSubpartAsOne) {
  // A cut sequence counts once: F0 9F 98 is one, the C3 A9 after it another, giving 2.
  const struct {
    std::string bytes;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xF0\x9F\x98\x80", 1},
      {"\xFF\xFE", 2},
      {"\xE2\x82"
       "a",
       2},  // truncated three-byte sequence, then a letter
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       2},
      {"\xED\xA0\x80", 3},  // surrogate: every byte is its own subpart
  };
  for (const auto& c : cases)
    EXPECT_EQ(plimbar::utf8_char_count(c.bytes), c.count) << c.bytes;
  EXPECT_TRUE(plimbar::is_valid_utf8("plain ascii path/with/slashes.txt"));
  EXPECT_TRUE(plimbar::is_valid_utf8("\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(plimbar::is_valid_utf8("abcdefghij\xFFklmnop"));
  // Unlike looks_like_text, strict validation refuses a character cut off at the end.
  EXPECT_FALSE(plimbar::is_valid_utf8("abc\xE2\x82"));
}

}  // namespace
