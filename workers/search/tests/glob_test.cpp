// The mask syntax itself is tested with the shared name masks; here, how a search applies it.
#include <gtest/gtest.h>

#include "glob.hpp"

namespace {

using plimbar::search::GlobSet;
using plimbar::search::lossy_name;

TEST(GlobSet, SearchNamesAsTheFiltersSeeThem) {
  const struct {
    const char* mask;
    const char* raw_name;
    bool match;
  } cases[] = {
      {"*.txt; *.md", "b.md", true},
      {"*.TXT", "a.txt", false},  // case-sensitive
      {"*", ".hidden", true},     // a leading dot is not special
      {"a?c",
       "a\xE2\x82"
       "c",
       true},  // an ill-formed subpart is one character
      {"*\xEF\xBF\xBD*", "bad\xFFname", true},
  };
  for (const auto& c : cases) {
    const auto set = GlobSet::from_mask_text(c.mask);
    ASSERT_TRUE(set.has_value()) << c.mask;
    EXPECT_EQ(set->matches(lossy_name(c.raw_name)), c.match) << c.mask << " vs " << c.raw_name;
  }
  for (const char* mask : {"", " ; ;", "ok;[bad"})
    EXPECT_FALSE(GlobSet::from_mask_text(mask).has_value()) << mask;
}

TEST(LossyName, ReplacesEachIllFormedSubpart) {
  EXPECT_EQ(lossy_name("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_name("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_name("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
