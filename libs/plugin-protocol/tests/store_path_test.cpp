/*
 * Pins down how untrusted text becomes a StorePath and what can be done with it afterwards. Text
 * enters through parse, which cleans up slashes and single dots but refuses parent steps and NUL
 * bytes, or through append, which takes exactly one component. The remaining tests build their
 * paths with parsed and check that taking paths apart, joining them and testing containment work
 * on whole components.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin_protocol/store_path.hpp"

using plugin_protocol::StorePath;

namespace {

// Falls back to a default path after recording the failure, since a fatal assertion cannot be used
// in a function that returns a value.
StorePath parsed(std::string_view text) {
  auto p = StorePath::parse(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : StorePath();
}

TEST(StorePath, ParseAtTheBoundary) {
  struct Case {
    std::string text;
    std::string absolute;  // empty: refused
  };
  // A parent step is refused even where it would stay inside the root, as in a/.., rather than
  // being resolved. The NUL cases pass an explicit length because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"./a//./b", "/a/b"},
      {"a\\b", "/a\\b"},  // backslash is an ordinary character
      {"...", "/..."},
      {".hidden/..x", "/.hidden/..x"},
      {" /  ", "/ /  "},
      {"\xff\xfe", "/\xff\xfe"},
      {"..", ""},
      {"/a/../../etc/passwd", ""},
      {"a/..", ""},
      {"../x", ""},
      {std::string("a\0b", 3), ""},
      {std::string("/a/\0", 4), ""},
  };
  for (const auto& c : cases) {
    auto p = StorePath::parse(c.text);
    if (c.absolute.empty()) {
      EXPECT_FALSE(p) << "accepted " << c.text;
    } else {
      ASSERT_TRUE(p) << c.text << ": " << p.error();
      EXPECT_EQ(p->absolute(), c.absolute);
    }
  }
}

TEST(StorePath, AppendRefusesHostileNames) {
  const StorePath base = parsed("/dir");
  // A single dot is refused here although parse drops it: an appended name has to add one
  // component, and this one would add none.
  for (std::string bad :
       {std::string(""), std::string("."), std::string(".."), std::string("/"), std::string("a/b"),
        std::string("/etc"), std::string("x/"), std::string("a\0b", 3), std::string(1, '\0')}) {
    auto r = base.append(bad);
    EXPECT_FALSE(r) << "accepted \"" << bad << "\"";
    EXPECT_FALSE(StorePath::valid_name(bad));
  }
  for (std::string good : {"...", ".a", "a..", "a b", "\\", "-", "\xc3\xa9"}) {
    auto r = base.append(good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(r->name(), good);
    EXPECT_EQ(r->parent(), base);
  }
}

TEST(StorePath, ParentNameAndForms) {
  const StorePath p = parsed("a/b/c");
  EXPECT_EQ(p.name(), "c");
  EXPECT_EQ(p.parent().absolute(), "/a/b");
  EXPECT_EQ(p.parent().parent().parent(), StorePath::root());
  // The root is its own parent, so a loop walking upwards has to stop at the root itself.
  EXPECT_EQ(StorePath::root().parent(), StorePath::root());
  EXPECT_EQ(StorePath::root().name(), "");
  EXPECT_EQ(p.relative(), "a/b/c");
  EXPECT_EQ(StorePath::root().relative(), "");
  EXPECT_EQ(StorePath::root().absolute(), "/");
  EXPECT_EQ(p.depth(), 3u);
  EXPECT_EQ(parsed("/x").join(p).absolute(), "/x/a/b/c");
}

TEST(StorePath, WithinComparesWholeComponents) {
  EXPECT_TRUE(parsed("/a/b").is_within(parsed("/a")));
  EXPECT_TRUE(parsed("/a").is_within(parsed("/a")));
  EXPECT_TRUE(parsed("/a").is_within(StorePath::root()));
  // The text /ab starts with /a, but its first component differs, so a plain prefix comparison
  // would be wrong.
  EXPECT_FALSE(parsed("/ab").is_within(parsed("/a")));
  EXPECT_FALSE(parsed("/a").is_within(parsed("/a/b")));
}

}  // namespace
