/*
 * Runs ResultsVfs over real temporary folders. A test fills a folder, builds the file system from
 * a list of stored paths and an id, then checks results and error values. Root spellings list the
 * stored paths, paths below them reach the local files, and calls that would change something
 * answer an error and leave the disk alone.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vfs/results_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::vfs;
using plimbar::fstest::TempDir;
using plimbar::fstest::write_file;
using Kind = VfsError::Kind;

TEST(ResultsVfs, RootListsStoredPathsThatStillExistInStoredOrder) {
  TempDir t;
  write_file(t.path() / "c.txt", "ccc");
  write_file(t.path() / "a.txt", "a");
  write_file(t.path() / "gone.txt", "");
  fs::create_directory(t.path() / "dir");
  fs::create_directory_symlink(t.path() / "dir", t.path() / "dirlink");
  ResultsVfs vfs(
      {t.str("c.txt"), t.str("gone.txt"), t.str("a.txt"), t.str("dirlink"), t.str("dir")},
      "search");
  // The file goes after construction, so a check made only in the constructor would still list it:
  // five paths stored, four listed.
  fs::remove(t.path() / "gone.txt");
  for (const char* root : {"", "/", "//", "/.", "/./"}) {
    auto listed = vfs.list_dir(root);
    ASSERT_TRUE(listed.has_value()) << root;
    ASSERT_EQ(listed->size(), 4u) << root;
    const auto& l = *listed;
    // At the root an entry's name is the whole stored path; one level down it is the bare name, as
    // "inner.txt" in the next test.
    EXPECT_EQ(l[0].name, t.str("c.txt"));
    EXPECT_EQ(l[0].size, 3u);
    EXPECT_EQ(l[1].name, t.str("a.txt"));
    EXPECT_EQ(l[2].name, t.str("dirlink"));
    // A link to a folder is reported as the link itself, so it does not count as a folder.
    EXPECT_TRUE(l[2].is_symlink);
    EXPECT_FALSE(l[2].is_dir);
    EXPECT_TRUE(l[3].is_dir);
    for (const auto& e : l)
      EXPECT_EQ(e.mode, 0u);
  }
}

TEST(ResultsVfs, BelowTheRootIsTheLocalFileSystem) {
  TempDir t;
  write_file(t.path() / "dir/inner.txt", "0123456789");
  ResultsVfs vfs({t.str("dir")}, "trash");
  auto listed = vfs.list_dir(t.str("dir"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "inner.txt");
  EXPECT_EQ(vfs.list_dir(t.str("dir/inner.txt")).error().kind(), Kind::NotADirectory);
  // Offset 3 and length 4 select bytes 3 to 6 of the ten digits.
  auto window = vfs.read_range(t.str("dir/inner.txt"), 3, 4);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(std::string(window->begin(), window->end()), "3456");
  // The file has ten bytes and the limit is 5: the read fails instead of returning a shortened
  // text.
  EXPECT_EQ(vfs.read(t.str("dir/inner.txt"), 5).error().kind(), Kind::TooLarge);
  EXPECT_EQ(vfs.stat(t.str("dir"))->name, "dir");
  // A missing path answers the system's "no such file", which the one "is it there" question
  // reads as absent, like a store's own "not found" (a transfer into such a folder asked
  // about a conflict with a file that was not there).
  EXPECT_EQ(vfs.stat(t.str("dir/missing")).error().os_code(), ENOENT);
  // Two layers: the outer result says the question was answered, the empty inner optional says
  // nothing is there.
  auto missing = plugin_host::try_stat(vfs, t.str("dir/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(ResultsVfs, ChangesAreRefusedAndTheRestIsUnsupported) {
  TempDir t;
  write_file(t.path() / "f", "x");
  for (const char* id : {"search", "trash"}) {
    ResultsVfs vfs({t.str("f")}, id);
    EXPECT_EQ(vfs.scheme(), id);
    EXPECT_EQ(vfs.caps(), plugin_host::Caps{});
    // The calls run while the array is built; the existence check at the end covers them all.
    const VfsResult<void> refused[] = {vfs.mkdir(t.str("d")), vfs.rename(t.str("f"), t.str("g")),
                                       vfs.remove(t.str("f"), plugin_host::RemoveMode::Single),
                                       vfs.trash(t.str("f")), vfs.write(t.str("f"), Bytes{'y'})};
    for (const auto& r : refused) {
      ASSERT_FALSE(r.has_value());
      // The wording is the same for both ids, "trash" included.
      EXPECT_EQ(r.error().display(), "read-only filesystem: search results");
    }
    EXPECT_EQ(vfs.write_chunk(t.str("f"), 0, {}).error().display(),
              "scheme not yet implemented: write_chunk not supported");
    // text() is the bare message, while display() above puts the kind's wording in front.
    EXPECT_EQ(vfs.stat_tree(t.str("f")).error().text(), "stat_tree not supported");
    EXPECT_EQ(vfs.set_perms(t.str("f"), 0644).error().text(), "set_perms not supported");
    // Closing succeeds although this test opened no stream.
    EXPECT_TRUE(vfs.close_read_stream(1).has_value());
    EXPECT_TRUE(fs::exists(t.path() / "f"));
  }
}
