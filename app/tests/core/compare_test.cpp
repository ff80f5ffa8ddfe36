/*
 * Checks the comparison of two listings, which are merged by name into one row per name, with a
 * status and a suggested copy direction. Small listings pin the order of rows, the treatment of
 * repeated names and the status rules of the two modes. A larger test then compares generated
 * listings with plain maps built from the same entries, which serve as the model for order and for
 * which duplicate counts.
 */
#include "compare/compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace plimbar::compare {
namespace {

using plugin_host::VfsTime;

// Without a time argument the entry has no time at all, which the comparison treats differently
// from a known one.
SyncEntry file(std::string name, std::uint64_t size, std::optional<VfsTime> t = std::nullopt) {
  return {std::move(name), t, size};
}

std::vector<std::string> names(const std::vector<SyncRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.name);
  return out;
}

TEST(CompareListings, EmptyAndOneSidedListings) {
  EXPECT_TRUE(compare_listings({}, {}, SyncMode::NameSizeTime).empty());
  const auto left = compare_listings({file("a", 1), file("b", 2)}, {}, SyncMode::NameSize);
  ASSERT_EQ(left.size(), 2u);
  // A name found on one side only is suggested for copying to the other side, and the missing side
  // of the row stays empty.
  for (const auto& r : left) {
    EXPECT_EQ(r.status, SyncStatus::LeftOnly);
    EXPECT_EQ(r.direction, SyncDirection::LeftToRight);
    EXPECT_TRUE(r.left && !r.right);
  }
  const auto right = compare_listings({}, {file("a", 1)}, SyncMode::NameSizeTime);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].status, SyncStatus::RightOnly);
  EXPECT_EQ(right[0].direction, SyncDirection::RightToLeft);
  EXPECT_EQ(right[0].right, file("a", 1));
}

TEST(CompareListings, ByteOrderAndLaterDuplicateWins) {
  const auto rows = compare_listings({file("b", 1), file("a", 1), file("\xc3\xa9", 1)},
                                     {file("ab", 1), file("B", 1), file("a", 2), file("a", 1)},
                                     SyncMode::NameSize);
  // Bytes are compared as unsigned values: B is 0x42 and comes before a at 0x61, and the two-byte
  // name starting with 0xc3 comes last. A prefix comes before the longer name, so a precedes ab.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  // The second right "a" replaced the first: sizes now equal.
  EXPECT_EQ(rows[1].status, SyncStatus::Same);
  EXPECT_EQ(rows[1].right->size, 1u);
}

TEST(CompareListings, StatusTable) {
  // The second number counts forward even for negative seconds, so {-5, 999999999} is one
  // nanosecond before -4 and still later than {-6, 0}.
  const VfsTime t0{100, 0}, t0n{100, 1}, t1{200, 0}, before{-5, 999999999};
  struct Case {
    SyncEntry l, r;
    SyncMode mode;
    SyncStatus status;
    SyncDirection dir;
  };
  const Case cases[] = {
      // Mode 0 looks at sizes only.
      {file("f", 1, t0), file("f", 1, t1), SyncMode::NameSize, SyncStatus::Same,
       SyncDirection::None},
      {file("f", 1, t0), file("f", 2, t0), SyncMode::NameSize, SyncStatus::Differ,
       SyncDirection::None},
      {file("f", 1), file("f", 1, t0), SyncMode::NameSize, SyncStatus::Same, SyncDirection::None},
      // Mode 1: the newer time decides, whatever the sizes.
      {file("f", 1, t1), file("f", 1, t0), SyncMode::NameSizeTime, SyncStatus::LeftNewer,
       SyncDirection::LeftToRight},
      {file("f", 1, t0), file("f", 9, t1), SyncMode::NameSizeTime, SyncStatus::RightNewer,
       SyncDirection::RightToLeft},
      {file("f", 1, t0), file("f", 1, t0), SyncMode::NameSizeTime, SyncStatus::Same,
       SyncDirection::None},
      {file("f", 1), file("f", 1), SyncMode::NameSizeTime, SyncStatus::Same, SyncDirection::None},
      {file("f", 1), file("f", 2), SyncMode::NameSizeTime, SyncStatus::Differ, SyncDirection::None},
      {file("f", 1, t0), file("f", 1), SyncMode::NameSizeTime, SyncStatus::Differ,
       SyncDirection::None},
      {file("f", 1), file("f", 1, t0), SyncMode::NameSizeTime, SyncStatus::Differ,
       SyncDirection::None},
      {file("f", 1, t0), file("f", 2, t0), SyncMode::NameSizeTime, SyncStatus::Differ,
       SyncDirection::None},
      // Nanoseconds count.
      {file("f", 1, t0n), file("f", 1, t0), SyncMode::NameSizeTime, SyncStatus::LeftNewer,
       SyncDirection::LeftToRight},
      {file("f", 1, t0), file("f", 1, t0n), SyncMode::NameSizeTime, SyncStatus::RightNewer,
       SyncDirection::RightToLeft},
      // Times before 1970.
      {file("f", 1, before), file("f", 1, t0), SyncMode::NameSizeTime, SyncStatus::RightNewer,
       SyncDirection::RightToLeft},
      {file("f", 1, VfsTime{-6, 0}), file("f", 1, before), SyncMode::NameSizeTime,
       SyncStatus::RightNewer, SyncDirection::RightToLeft},
  };
  for (const auto& c : cases) {
    // Both entries have the same name, so exactly one row must come out, and it has to carry both
    // entries unchanged.
    const auto rows = compare_listings({c.l}, {c.r}, c.mode);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.status) << c.l.size << " " << c.r.size;
    EXPECT_EQ(rows[0].direction, c.dir);
    EXPECT_EQ(rows[0].left, c.l);
    EXPECT_EQ(rows[0].right, c.r);
  }
}

// Names that share long prefixes, run past the sixteen bytes after them, are prefixes of one
// another, hold zero and high bytes, and repeat on one side: the rows come in the byte order
// of std::string, the later of two equal names counting, as a plain map of each side says.
TEST(CompareListings, ByteOrderOfAwkwardNamesMatchesAPlainMap) {
  // A fixed seed gives the same sequence of numbers in each run, so a failure can be repeated.
  std::mt19937 gen(7);
  // The length is given because the text holds a zero byte; without it the string would end after
  // ab.
  const std::string alphabet("ab\0\x01\x7f\x80\xff.", 8);
  // Makes a tail of 0 to max characters. An empty tail is possible, so a name may be just its
  // prefix, or even empty when the prefix is.
  auto tail = [&](std::size_t max) {
    std::string t(gen() % (max + 1), 'a');
    for (auto& c : t)
      c = alphabet[gen() % alphabet.size()];
    return t;
  };
  for (const std::string prefix : {"", "f", "file_", "a shared prefix longer than sixteen "}) {
    // The three limits put the tails well below, close to and far beyond sixteen bytes.
    for (std::size_t max_tail : {3u, 12u, 40u}) {
      SCOPED_TRACE(prefix + " / " + std::to_string(max_tail));
      std::vector<SyncEntry> sides[2];
      std::map<std::string, SyncEntry> expected[2];
      for (auto& side : sides) {
        for (int i = 0; i < 300; ++i) {
          std::string name = prefix + tail(max_tail);
          // Long names that differ only in their last byte, and names that extend others.
          if (i % 7 == 0) name = prefix + std::string(20, 'x') + tail(2);
          // The check for an empty side is needed at i = 0, where the remainder by the size would
          // divide by zero. The added tail may be empty, which makes an exact duplicate of the
          // earlier name.
          if (i % 11 == 0 && !side.empty()) name = side[gen() % side.size()].name + tail(2);
          // Sizes and times take only the values 0 to 2, so equal times and equal sizes turn up
          // often between the two sides.
          side.push_back(file(std::move(name), gen() % 3, VfsTime{std::int64_t(gen() % 3), 0}));
        }
      }
      // insert_or_assign overwrites the entry of an equal name, so each map ends up holding the
      // last duplicate in list order.
      for (int s = 0; s < 2; ++s)
        for (const auto& e : sides[s])
          expected[s].insert_or_assign(e.name, e);
      // A list given in name order is taken as it is.
      if (max_tail == 12u)
        std::stable_sort(sides[1].begin(), sides[1].end(),
                         [](const SyncEntry& a, const SyncEntry& b) { return a.name < b.name; });
      // Holds a bit mask for each name: 1 if the left side has it, 2 for the right, 3 for both.
      // The stable sort above keeps equal names in their given order, so the maps filled before it
      // still name the right duplicate.
      std::map<std::string, int> all;
      for (int s = 0; s < 2; ++s)
        for (const auto& [name, e] : expected[s])
          all[name] |= 1 << s;
      const auto rows = compare_listings(sides[0], sides[1], SyncMode::NameSizeTime);
      // Fatal on purpose: the loop below takes one row per name by index and would run past the
      // end if rows were missing.
      ASSERT_EQ(rows.size(), all.size());
      std::size_t k = 0;
      // A std::map walks its names in the byte order of std::string, so taking the rows in step
      // with it checks their order too.
      for (const auto& [name, where] : all) {
        const SyncRow& r = rows[k++];
        ASSERT_EQ(r.name, name);
        EXPECT_EQ(r.left.has_value(), (where & 1) != 0);
        EXPECT_EQ(r.right.has_value(), (where & 2) != 0);
        if (r.left) {
          // The whole entry is compared, so picking the wrong duplicate shows up when its size or
          // time differs.
          EXPECT_EQ(*r.left, expected[0].at(name));
        }
        if (r.right) {
          EXPECT_EQ(*r.right, expected[1].at(name));
        }
      }
    }
  }
}

}  // namespace
}  // namespace plimbar::compare
