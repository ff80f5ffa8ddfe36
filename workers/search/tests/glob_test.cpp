#include <gtest/gtest.h>

#include "glob.hpp"

namespace {

using plimbar::search::GlobSet;

TEST(GlobSet, Matching) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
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
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"{foo,bar}.c", "bar.c", true},
      {"{foo,bar}.c", "baz.c", false},
      {"x{a,{b,c}d}", "xcd", true},
      {"x{,y}", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"src/*.txt", "a.txt", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcx", false},
      {"node_modules", "node_modules", true},
      {"  spaced.txt\t; ", "spaced.txt", true},
      {"\xE2\x80\x83"
       "em.txt",
       "em.txt", true},  // trimmed of Unicode white space
      {"a}b", "a}b", true},
      {"a,b", "a,b", true},
      {"*\xEF\xBF\xBD*", "bad\xEF\xBF\xBDname", true},
  };
  for (const auto& c : cases) {
    const auto set = GlobSet::from_mask_text(c.mask);
    ASSERT_TRUE(set.has_value()) << c.mask;
    EXPECT_EQ(set->matches(c.name), c.match) << c.mask << " vs " << c.name;
  }
}

TEST(GlobSet, RejectedMasks) {
  for (const char* mask : {"", " ", ";", " ; ;", "[a", "{a,b", "a\\", "[z-a]", "ok;[bad",
                           "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}) {
    EXPECT_FALSE(GlobSet::from_mask_text(mask).has_value()) << mask;
  }
}

TEST(LossyName, ReplacesEachIllFormedSubpart) {
  EXPECT_EQ(plimbar::search::lossy_name("a\xFF"
                                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(plimbar::search::lossy_name("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(plimbar::search::lossy_name("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
