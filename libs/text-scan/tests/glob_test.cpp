/*
 * Checks file name masks, lower-casing and UTF-8 decoding with tables of inputs and expected
 * results. The mask tests build a GlobSet from text and match names against it, under options that
 * vary case handling and how ill-formed bytes are counted. The other tests pin down the case
 * mapping and the decoding by themselves, so a failure there helps to explain a failing mask row.
 */
#include "text_scan/glob.hpp"

#include <gtest/gtest.h>

#include "plimbar/utf8.hpp"
#include "text_scan/text_case.hpp"

namespace {

using text_scan::GlobOptions;
using text_scan::GlobSet;

constexpr GlobOptions SENSITIVE{};
// Folds case and counts a whole ill-formed subpart as one character.
constexpr GlobOptions INSENSITIVE{true, GlobOptions::IllFormed::PerSubpart};
// Counts each ill-formed byte as its own character. The bytes E2 82 between a and b therefore need
// two question marks here, but only one when counted by subpart.
constexpr GlobOptions PER_BYTE{false, GlobOptions::IllFormed::PerByte};
constexpr GlobOptions PER_BYTE_INSENSITIVE{true, GlobOptions::IllFormed::PerByte};

TEST(GlobSet, Matching) {
  // Some literals are split after a hex escape because letters such as b and c are hex digits and
  // would otherwise be read as part of the escape.
  const struct {
    const char* mask;
    const char* name;
    bool match;
    // Rows that leave out the options are matched case-sensitively.
    GlobOptions options = SENSITIVE;
  } cases[] = {
      {"*.txt; *.md", "a.txt", true},
      {"*.txt; *.md", "b.md", true},
      {"*.txt; *.md", "c.rs", false},
      {"*.TXT", "a.txt", false},
      {"a?c", "abc", true},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // ? is one character, not one byte
      {"a?c", "ac", false},
      {"*", ".hidden", true},
      {".*", ".hidden", true},
      {"*", "dir/with/slash", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[a-c]*", "beta", true},
      {"[!a-c]*", "beta", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"{foo,bar}.c", "bar.c", true},
      {"{foo,bar}.c", "baz.c", false},
      {"x{a,{b,c}d}", "xcd", true},
      {"x{,y}", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\*.c", "*.c", true},
      {"\\*.c", "a.c", false},
      {"src/*.txt", "a.txt", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcx", false},
      {"*.*.*", "a.b", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"node_modules", "node_modules", true},
      {"  spaced.txt\t; ", "spaced.txt", true},
      {" *.a ; ; *.b ", "x.a", true},
      {"\xE2\x80\x83"
       "em.txt",
       "em.txt", true},  // trimmed of Unicode white space
      {"a}b", "a}b", true},
      {"a,b", "a,b", true},
      {"*\xEF\xBF\xBD*", "bad\xEF\xBF\xBDname", true},
      // Without regard to case: the name in full lower case, classes by either case.
      {"*.txt", "a.TXT", true, INSENSITIVE},
      {"*.TXT", "a.txt", true, INSENSITIVE},
      {"[A-C]x", "bx", true, INSENSITIVE},
      {"[a-c]x", "BX", true, INSENSITIVE},
      {"[!a-c]x", "BX", false, INSENSITIVE},
      {"\xC3\x84"
       "B*",
       "\xC3\xA4"
       "bc",
       true, INSENSITIVE},
      {"*\xCF\x82", "\xCE\xA3\xCE\xA3", true, INSENSITIVE},  // a capital sigma ending a word
      // Ill-formed bytes: one U+FFFD for each maximal subpart, or for each byte.
      {"a?b",
       "a\xE2\x82"
       "b",
       true},
      {"a??b",
       "a\xE2\x82"
       "b",
       true, PER_BYTE},
      {"a\xEF\xBF\xBD"
       "b",
       "a\xFF"
       "b",
       true},
      {"*\xEF\xBF\xBD", "name\xC3", true, PER_BYTE},
      {"a???b",
       "a\xE0\x80\xAF"
       "b",
       true, PER_BYTE},  // an over-long form is three bad bytes, never "/"
      {"a*/*b",
       "a\xE0\x80\xAF"
       "b",
       false, PER_BYTE},
      {"name*", "name\xFF", true, PER_BYTE},
      {"*\xEF\xBF\xBD", "N\xFF", true, PER_BYTE_INSENSITIVE},
      {"N?", "N\xFF", true, PER_BYTE_INSENSITIVE},
  };
  for (const auto& c : cases) {
    const auto set = GlobSet::from_mask_text(c.mask, c.options);
    // The set is dereferenced next, so a mask that fails to parse must end the test here.
    ASSERT_TRUE(set.has_value()) << c.mask;
    EXPECT_EQ(set->matches(c.name), c.match)
        << c.mask << " vs " << c.name << " insensitive " << c.options.case_insensitive;
  }
}

TEST(GlobSet, RejectedMasks) {
  // Rejection must not depend on the options, so the two opposite settings run over the same list.
  for (const GlobOptions options : {SENSITIVE, PER_BYTE_INSENSITIVE}) {
    // Covers masks with no pattern left after trimming, unclosed classes and braces, a trailing
    // backslash and a reversed range. One bad entry rejects the whole list, as "ok;[bad" shows. In
    // the last mask each group is valid, but thirteen two-way choices multiply to 8192
    // alternatives.
    for (const char* mask :
         {"", " ", "  ;  ", ";", " ; ;", "[a", "[abc", "{a,b", "a\\", "abc\\", "[z-a]", "ok;[bad",
          "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}) {
      EXPECT_FALSE(GlobSet::from_mask_text(mask, options).has_value()) << mask;
    }
  }
}

TEST(ToLower, FullMapping) {
  // The sigma rows depend on context. In a pair, the second sigma follows a letter and ends the
  // text, so it takes the final form; a lone one has no letter before it and takes the ordinary
  // form.
  const struct {
    const char* text;
    const char* lower;
  } cases[] = {
      {"ABC.Txt", "abc.txt"},
      {"\xC3\x84"
       "b",
       "\xC3\xA4"
       "b"},
      {"\xC4\xB0", "i\xCC\x87"},                 // capital I with dot above
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},  // sigma, final sigma
      {"\xCE\xA3", "\xCF\x83"},                  // a lone sigma is no word end
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // ill-formed bytes kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_scan::to_lower(c.text), c.lower) << c.text;
  // This mapping lies outside ASCII, so it needs the C.UTF-8 locale; with the plain C fallback
  // only ASCII letters change case.
  EXPECT_EQ(text_scan::upper_char(U'\u00E4'), U'\u00C4');
  EXPECT_EQ(text_scan::lower_char(U'Q'), U'q');
}

TEST(Utf8Decode, CharactersAndSubparts) {
  const struct {
    const char* bytes;
    char32_t ch;
    std::size_t length;
    bool well_formed;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // a surrogate
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    // The view made from the C string excludes its terminator, so E2 82 is a sequence cut off by
    // the end and has length 2. ED A0 80 has length 1, because A0 already cannot follow ED.
    const plimbar::Utf8Char u = plimbar::utf8_decode(c.bytes, 0);
    EXPECT_EQ(u.ch, c.ch) << c.bytes;
    EXPECT_EQ(u.length, c.length) << c.bytes;
    EXPECT_EQ(u.well_formed, c.well_formed) << c.bytes;
    // Only well-formed input can make the round trip: ill-formed bytes all decode to U+FFFD, which
    // encodes as EF BF BD.
    if (c.well_formed) {
      EXPECT_EQ(plimbar::utf8_of(u.ch), c.bytes);
    }
  }
  // Two bad bytes form one subpart, so a single replacement character comes out and the b after
  // them survives.
  EXPECT_EQ(plimbar::utf8_lossy("a\xE2\x82"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
