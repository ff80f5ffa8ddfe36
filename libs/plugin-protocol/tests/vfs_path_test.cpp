/*
 * Checks string functions that tidy, split and extend slash-separated paths, mostly through one
 * table of inputs and expected results. Unlike StorePath parsing, normalize resolves parent steps
 * instead of refusing them.
 */
#include <gtest/gtest.h>

#include "plugin_protocol/vfs_path.hpp"

namespace vp = plugin_protocol::vfs_path;

TEST(VfsPath, Table) {
  struct Case {
    // Holding the function in the row lets one loop serve all four; the name beside it makes a
    // failure readable.
    std::string (*fn)(std::string_view);
    const char* fn_name;
    const char* in;
    const char* out;
  };
  // For /a/./b/../d, normalize drops the dot and lets the parent step cancel b, giving /a/d; steps
  // above the root vanish. absolute only mends the two ends, so inner double slashes and dots
  // stay. parent and file_name cut at the last slash, so /a/b/ has parent /a/b.
  const Case cases[] = {
      {vp::normalize, "normalize", "", "/"},
      {vp::normalize, "normalize", "/", "/"},
      {vp::normalize, "normalize", "a/b/", "/a/b"},
      {vp::normalize, "normalize", "//a//b", "/a/b"},
      {vp::normalize, "normalize", "/a/./b/../d", "/a/d"},
      {vp::normalize, "normalize", "../../x", "/x"},
      {vp::normalize, "normalize", "/a/..", "/"},
      {vp::normalize, "normalize", "a\\b", "/a\\b"},
      {vp::normalize, "normalize", "/ż/ół/../ć", "/ż/ć"},
      {vp::absolute, "absolute", "", "/"},
      {vp::absolute, "absolute", "///", "/"},
      {vp::absolute, "absolute", "a/b/", "/a/b"},
      {vp::absolute, "absolute", "/a//b/", "/a//b"},
      {vp::absolute, "absolute", "./a", "/./a"},
      {vp::parent, "parent", "/a/b", "/a"},
      {vp::parent, "parent", "/a", "/"},
      {vp::parent, "parent", "/", "/"},
      {vp::parent, "parent", "a", "/"},
      {vp::parent, "parent", "", "/"},
      {vp::parent, "parent", "a/b", "a"},
      {vp::parent, "parent", "/a/b/", "/a/b"},
      {vp::file_name, "file_name", "/a/b", "b"},
      {vp::file_name, "file_name", "b", "b"},
      {vp::file_name, "file_name", "/", ""},
      {vp::file_name, "file_name", "/a/", ""},
      {vp::file_name, "file_name", "/dir/żółw", "żółw"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fn(c.in), c.out) << c.fn_name << "(\"" << c.in << "\")";
}

TEST(VfsPath, ChildJoinsOnceBelowTheRoot) {
  // The root already ends in a slash, so adding another would give //a.
  EXPECT_EQ(vp::child("/", "a"), "/a");
  EXPECT_EQ(vp::child("/a", "b c"), "/a/b c");
  EXPECT_EQ(vp::child("/a/b", "ż"), "/a/b/ż");
}
