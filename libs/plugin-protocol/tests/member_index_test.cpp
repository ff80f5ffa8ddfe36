/*
 * Checks the total size and file count below a path, for both a sorted and a hashed index. One
 * template runs the same tree and expectations on each container, and the folder set makes folders
 * known that have no record in the index.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "plugin_protocol/member_index.hpp"

namespace pp = plugin_protocol;

namespace {

struct Record {
  std::uint64_t size = 0;
  bool is_dir = false;
};

// Sorted and unsorted indexes of one tree answer alike.
template <class Index>
void expect_tree_stats() {
  // For "/", 5 + 7 + 100 + 1 = 113 in 4 files; directory records are not counted. "/empty" is
  // known only from the folder set, hence zeros instead of nullopt.
  const Index index{{"/a", {0, true}},      {"/a/x", {5, false}},  {"/a/b", {0, true}},
                    {"/a/b/y", {7, false}}, {"/ab", {100, false}}, {"/z", {1, false}}};
  const std::set<std::string> folders{"/", "/a", "/a/b", "/empty"};
  struct Case {
    std::string key;
    std::optional<pp::reply::TreeStats> want;
  };
  for (const Case& c :
       {Case{"/", pp::reply::TreeStats{113, 4}},
        Case{"/a", pp::reply::TreeStats{12, 2}},  // not "/ab"
        Case{"/a/b", pp::reply::TreeStats{7, 1}}, Case{"/a/x", pp::reply::TreeStats{5, 1}},
        Case{"/empty", pp::reply::TreeStats{0, 0}}, Case{"/nope", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(pp::index_tree_stats(index, folders, c.key), c.want);
  }
}

TEST(MemberIndex, TreeStatsCountTheFilesBelowAPath) {
  expect_tree_stats<std::map<std::string, Record>>();
  expect_tree_stats<std::unordered_map<std::string, Record>>();
}

}  // namespace
