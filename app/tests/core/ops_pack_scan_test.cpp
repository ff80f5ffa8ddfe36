// The volume size parser and the link scan before packing, on real trees in a temp folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <plimbar/unique_fd.hpp>

#include "ops/pack_scan.hpp"
#include "test_env.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::ops {
namespace {

namespace fs = std::filesystem;

TEST(PackChunkSize, Table) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // A result of 0 stands both for no text and for text that is no size. Spaces and either case of
  // the suffix are accepted; signs, fractions and T are not. The cap applies to numbers that fit
  // in 64 bits: 18446744073709551615 is the largest of these and is capped, while one more gives
  // 0.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"100M", 104857600},
      {"100m", 104857600},
      {"4G", 4294967295},  // the FAT32 cap, not 4294967296
      {"3g", 3221225472},
      {"1.5G", 0},
      {"abc", 0},
      {"-1", 0},
      {"+5", 0},
      {"2048", 2048},
      {" 2 k ", 2048},
      {"K", 0},
      {"20000000000G", 0},  // past 64 bits
      {"18446744073709551615", 4294967295},
      {"18446744073709551616", 0},
      {"5T", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_chunk_size(c.text), c.bytes) << '"' << c.text << '"';
}

// Builds a source tree from paths relative to its root, making missing parent folders on the way.
class Tree {
 public:
  testing::TempDir dir;
  fs::path root() const { return dir.path(); }
  void file(const fs::path& rel) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << "x";
  }
  // The target is stored as given and is not looked up, so dangling links can be made too.
  void link(const fs::path& rel, const fs::path& target) {
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
  }
};

TEST(PackScan, SevenLinksListFiveAndCountSeven) {
  Tree t;
  t.file("sel/a.txt");
  t.file("sel/sub/b.txt");
  for (int i = 0; i < 4; ++i)
    t.link("sel/l" + std::to_string(i), "a.txt");
  for (int i = 0; i < 3; ++i)
    t.link("sel/sub/m" + std::to_string(i), "../nowhere");  // dangling counts the same
  const PackScan scan = scan_pack_selection({(t.root() / "sel").string()});
  EXPECT_EQ(scan.link_count, 7u);
  EXPECT_EQ(scan.file_count, 2u);
  // The list stops at its limit while the count goes on to seven. Which links make the list
  // depends on the order of the walk, so the loop checks their form and not their names.
  ASSERT_EQ(scan.links.size(), PACK_LINKS_SHOWN);
  for (const auto& l : scan.links) {
    EXPECT_TRUE(l.starts_with((t.root() / "sel").string() + "/")) << l;
    EXPECT_TRUE(fs::is_symlink(l)) << l;
  }
}

TEST(PackScan, TheSelectionItselfAndWhatLinksAreNotFollowedInto) {
  Tree t;
  t.file("real/one.txt");
  t.file("real/two.txt");
  t.link("to-real", "real");  // a link to a folder: one link, nothing below it counted
  t.file("plain.txt");
  // A selected path that does not exist adds nothing and does not stop the scan. The two files in
  // real stay uncounted, which leaves plain.txt as the one file.
  const PackScan scan =
      scan_pack_selection({(t.root() / "to-real").string(), (t.root() / "plain.txt").string(),
                           (t.root() / "missing").string()});
  EXPECT_EQ(scan.link_count, 1u);
  EXPECT_EQ(scan.file_count, 1u);
  EXPECT_EQ(scan.links, std::vector<std::string>{(t.root() / "to-real").string()});
}

TEST(PackScan, ALinkWhoseNameIsNotUtf8IsCountedButNotListed) {
  Tree t;
  t.link("sel/bad\xff", "x");
  t.link("sel/good", "x");
  const PackScan scan = scan_pack_selection({(t.root() / "sel").string()});
  // The count can be larger than the list even below the limit, so the size of the list cannot
  // stand in for it.
  EXPECT_EQ(scan.link_count, 2u);
  EXPECT_EQ(scan.links, std::vector<std::string>{(t.root() / "sel" / "good").string()});
}

TEST(PackScan, FoldersThatCannotBeReadAreSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Tree t;
  t.link("sel/locked/l", "x");
  t.link("sel/open/l", "x");
  fs::permissions(t.root() / "sel" / "locked", fs::perms::none);
  const PackScan scan = scan_pack_selection({(t.root() / "sel").string()});
  // The rights are given back before the check, so that the temp folder can be emptied whatever
  // the outcome.
  fs::permissions(t.root() / "sel" / "locked", fs::perms::owner_all);
  EXPECT_EQ(scan.link_count, 1u);
}

// Linux lists the open descriptors of the process in this folder. Reading it takes a descriptor as
// well, which is counted along.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A chain of 40 folders: the walk reaches the bottom, spells every path, and never holds more
// than ten descriptors of its own.
TEST(PackScan, DeepTreesAreWalkedWithTenDescriptors) {
  Tree t;
  fs::path rel = "sel";
  // Each level holds one file and the next folder, so the tree is far deeper than the number of
  // descriptors allowed.
  for (int depth = 0; depth < 40; ++depth) {
    rel /= "d" + std::to_string(depth);
    t.file(rel / "f.txt");
  }
  t.link(rel / "deepest", "f.txt");
  const PackScan scan = scan_pack_selection({(t.root() / "sel").string()});
  EXPECT_EQ(scan.file_count, 40u);
  EXPECT_EQ(scan.links, std::vector<std::string>{(t.root() / rel / "deepest").string()});

  const std::size_t before = open_descriptors();
  std::size_t most = 0, visited = 0;
  posix::UniqueFd start(::open((t.root() / "sel").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string deepest_folder;
  auto walked = vfs::walk_tree_at(
      start.get(), [&](std::string_view folder, std::string_view name, unsigned char type) {
        ++visited;
        // Counted inside the callback, while the walk still holds its folders open; after the walk
        // the peak would be gone.
        most = std::max(most, open_descriptors());
        if (type == DT_LNK) deepest_folder = std::string(folder) + "/" + std::string(name);
      });
  ASSERT_TRUE(walked);
  // There are 40 files, 40 folders and the one link at the bottom, 81 entries in all. The start
  // folder itself is not reported.
  EXPECT_EQ(visited, 40u * 2 + 1);
  // Ten for the walk, the start folder (the caller's) among them, and one for the count itself.
  EXPECT_LE(most, before + 10 + 1);
  // The walk spells folders relative to where it started, so sel has to be put in front again
  // before comparing.
  EXPECT_EQ(fs::path("sel") / deepest_folder, rel / "deepest");
}

}  // namespace
}  // namespace plimbar::ops
