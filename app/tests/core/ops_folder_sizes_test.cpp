#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <utility>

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
  fs::create_symlink(t.path() / "big", t.path() / "dir/link_to_big");
  fs::create_directory_symlink(t.path(), t.path() / "dir/sub/link_up");
  ASSERT_EQ(::mkfifo(t.str("dir/fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(t.path() / "dir", t.path() / "start_link");
  plugin_host::CancelFlag cancel;
  EXPECT_EQ(dir_size_walk(t.str("dir"), cancel), 8u);
  EXPECT_EQ(dir_size_walk(t.str("start_link"), cancel), 8u);  // the start itself is followed
  cancel.set();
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
  EXPECT_EQ(dir_size_task(next[0]).size, std::nullopt);
}

namespace {

constexpr int DEPTH = 1200;

// A chain of DEPTH folders "d/d/d/...", each holding a 3-byte file and a side folder "s" with
// a 1-byte file, so that the walk goes down, comes back up and goes down again at every level.
void make_deep_tree(const fs::path& root) {
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  for (int i = 0; i < DEPTH; ++i) {
    ASSERT_EQ(::mkdirat(cur, "s", 0755), 0);
    for (const auto& [name, bytes] : {std::pair{"f", "abc"}, std::pair{"s/g", "z"}}) {
      const int fd = ::openat(cur, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes)));
      ::close(fd);
    }
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    ASSERT_GE(next, 0);
    cur = next;
  }
  ::close(cur);
}

// The lowest descriptor number not in use.
int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

}  // namespace

// Walks of a tree far deeper than the descriptors the process may hold: with a limit of 64 the
// totals are whole; with no descriptor to spare below the start, the walks fail instead of
// reporting a short total.
TEST(FolderSizes, DeepTreesAreMeasuredWholeOrNotAtAll) {
#if defined(__SANITIZE_ADDRESS__)
  // Under a descriptor limit the sanitizer runtime itself misreports (false vptr errors).
  GTEST_SKIP() << "descriptor limits are not testable under the address sanitizer";
#endif
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(make_deep_tree(t.path()));
  const std::uint64_t bytes = DEPTH * 4, files = DEPTH * 2;
  struct Case {
    const char* what;
    bool spare;  // descriptors to spare, or only the one the start folder takes
  } cases[] = {{"limit of 64", true}, {"no descriptor below the start", false}};
  for (const auto& c : cases) {
    const int rc = run_in_child([&] {
      const rlim_t limit = c.spare ? 64 : static_cast<rlim_t>(lowest_free_fd() + 1);
      struct rlimit rl {};
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
      rl.rlim_cur = limit;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 11;
      const auto size = dir_size_walk(t.str(), {});
      const auto tree = plimbar::vfs::LocalVfs().stat_tree(t.str());
      if (c.spare) {
        if (size != bytes) return 1;
        if (!tree || tree->total_bytes != bytes || tree->file_count != files) return 2;
      } else {
        if (size.has_value()) return 3;
        if (tree || tree.error().kind() != plugin_host::VfsError::Kind::Io ||
            tree.error().os_code() != EMFILE) {
          return 4;
        }
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.what;
  }
}

// Removing such a tree holds no more descriptors than measuring it.
TEST(TreeWalk, DeepTreesAreRemovedWholeUnderALowDescriptorLimit) {
  TempDir t;
  fs::create_directory(t.path() / "deep");
  ASSERT_NO_FATAL_FAILURE(make_deep_tree(t.path() / "deep"));
  write_file(t.path() / "beside", "kept");
  const int rc = run_in_child([&] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 11;
    return plimbar::vfs::LocalVfs()
                   .remove(t.str("deep"), plugin_host::RemoveMode::Recursive)
                   .has_value()
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(t.path() / "deep"));
  EXPECT_EQ(read_file(t.path() / "beside"), "kept");
}
