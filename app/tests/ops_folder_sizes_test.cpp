/*
 * Checks folder measuring in two parts: the walk that adds up file sizes, and the pump that turns
 * queued names into tasks up to a limit. The caller runs each task and lowers the running count
 * itself before pumping again.
 */
#include <gtest/gtest.h>

#include "ops/folder_sizes.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::fstest;
using namespace plimbar::ops;

TEST(FolderSizes, WalkCountsRegularFilesOnlyAndStopsOnCancel) {
  TempDir t;
  write_file(t.path() / "big", std::string(100000, 'x'));
  write_file(t.path() / "dir/a", "12345");
  write_file(t.path() / "dir/sub/b", "123");
  // Following this link would add 100000 bytes, and following link_up would lead back into the
  // tree. The expected 8 is 5 for "a" plus 3 for "b".
  fs::create_symlink(t.path() / "big", t.path() / "dir/link_to_big");
  fs::create_directory_symlink(t.path(), t.path() / "dir/sub/link_up");
  ASSERT_EQ(::mkfifo(t.str("dir/fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(t.path() / "dir", t.path() / "start_link");
  plugin_host::CancelFlag cancel;
  EXPECT_EQ(dir_size_walk(t.str("dir"), cancel), 8u);
  EXPECT_EQ(dir_size_walk(t.str("start_link"), cancel), 8u);  // the start itself is followed
  cancel.set();
  // A cancelled walk gives no value rather than a partial sum.
  EXPECT_EQ(dir_size_walk(t.str("dir"), cancel), std::nullopt);
}

TEST(FolderSizes, PumpKeepsTheLimitAndEachResultStartsOneMore) {
  TempDir t;
  for (const char* n : {"a", "b", "c", "d", "e", "f"})
    write_file(t.path() / n / "x", n);
  SizeScan scan;
  scan.folder = t.str();
  scan.queue = {"a", "b", "c", "d", "e", "f"};
  scan.store = plimbar::vfs::local_vfs();
  scan.generation = 3;
  auto first = dir_size_pump(scan, 4, 1);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(scan.running, 4u);
  EXPECT_TRUE(dir_size_pump(scan, 4, 1).empty());
  auto result = dir_size_task(first[0]);
  // The 3 is the scan's generation, and "a/x" holds one byte.
  EXPECT_EQ(result, (FolderSizeResult{1, "a", 3, 1}));
  --scan.running;
  auto next = dir_size_pump(scan, 4, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].path, t.str("e"));

  SizeScan serial;
  serial.folder = t.str();
  serial.queue = {"a", "b"};
  EXPECT_EQ(dir_size_pump(serial, 0, 0).size(), 1u);  // 0 counts as 1
  scan.cancel.set();
  // This task was made before the cancel, so it sees the scan's flag when it runs.
  EXPECT_EQ(dir_size_task(next[0]).size, std::nullopt);
}
