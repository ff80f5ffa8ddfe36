/*
 * Table-driven checks that path_key compares paths by component and that path_file_name finds the
 * last usable name; a failing row prints its paths.
 */
#include <gtest/gtest.h>

#include "walk.hpp"

namespace {

using plimbar::search::path_file_name;
using plimbar::search::path_key;

// Repeated slashes, trailing slashes and inner "." components are ignored, while a leading "./",
// the root slash, ".." and letter case still count.
TEST(PathKey, EqualByComponents) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/data//a/./b.txt", "/data/a/b.txt", true},
      {"/data/a/", "/data/a", true},
      {"/./data", "/data", true},
      {"a/b", "a//b/", true},
      {"./a/b", "a/b", false},
      {"/a/b", "a/b", false},
      {"/a/../b", "/b", false},
      {"/A", "/a", false},
      {"./a", "././a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.equal) << c.a << " " << c.b;
}

// With no usable last name, as in "/" or "a/..", the whole path comes back.
TEST(PathFileName, LastComponentOrWholePath) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b.txt", "b.txt"},
      {"/a/b.txt/", "b.txt"},
      {"/a/b/.", "b"},
      {"b", "b"},
      {"/", "/"},
      {"a/..", "a/.."},
      {".", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
}

}  // namespace
