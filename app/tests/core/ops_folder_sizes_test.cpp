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

TEST(FolderSizes, ATaskTakesSeveralFoldersOnlyWhileManyWait) {
  struct Case {
    std::size_t queued;
    std::uint64_t limit;
    std::size_t per_task;
  } cases[] = {{1, 4, 1},    {31, 4, 1},   {63, 4, 1},        {64, 4, 2},    {10'000, 4, 32},
               {100, 0, 12}, {100, 1, 12}, {5'000, 1'000, 1}, {2'000, 8, 31}};
  for (const auto& c : cases)
    EXPECT_EQ(folders_per_task(c.queued, c.limit), c.per_task) << c.queued << " " << c.limit;
}

// Folders taken several to a task: each is reported once with its own size, in the order
// taken, and only the task's last report says it is done. A cancelled task reports the folders
// left without a size; one whose listener is gone stops.
TEST(FolderSizes, ATaskOfSeveralFoldersReportsEachInTurn) {
  TempDir t;
  constexpr int COUNT = 200;
  SizeScan scan;
  scan.folder = t.str();
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_file(t.path() / name / "deep" / "x", std::string(i, 'x'));
    scan.queue.push_back(name);
  }
  scan.queue.push_back("missing");
  scan.generation = 9;
  auto tasks = dir_size_pump(scan, 2, 0);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(scan.running, 2u);
  EXPECT_EQ(tasks[0].after.size() + 1, folders_per_task(COUNT + 1, 2));
  EXPECT_EQ(tasks[0].after.back().path, t.str(tasks[0].after.back().name));

  std::vector<FolderSizeResult> seen;
  auto keep = [&](FolderSizeResult r) {
    seen.push_back(std::move(r));
    return true;
  };
  while (!tasks.empty()) {
    for (DirSizeTask& task : tasks) {
      const std::size_t before = seen.size();
      std::vector<std::string> names{task.name};
      for (const auto& a : task.after)
        names.push_back(a.name);
      dir_size_run(std::move(task), keep);
      ASSERT_EQ(seen.size() - before, names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(seen[before + i].name, names[i]);
        EXPECT_EQ(seen[before + i].last, i + 1 == names.size());
        EXPECT_EQ(seen[before + i].generation, 9u);
      }
      --scan.running;
    }
    tasks = dir_size_pump(scan, 2, 0);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(COUNT + 1));
  for (const auto& r : seen) {
    if (r.name == "missing") {
      EXPECT_EQ(r.size, 0u);  // an unreadable start adds nothing
      continue;
    }
    EXPECT_EQ(r.size, std::stoull(r.name.substr(1))) << r.name;
  }

  scan.queue = {"f1", "f2", "f3"};
  scan.running = 0;
  auto all = dir_size_pump(scan, 0, 0);
  ASSERT_EQ(all.size(), 1u);
  all[0].after = {{"f4", t.str("f4")}, {"f5", t.str("f5")}};
  auto copy = all[0];
  scan.cancel.set();
  seen.clear();
  dir_size_run(std::move(all[0]), keep);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen)
    EXPECT_EQ(r.size, std::nullopt) << r.name;
  EXPECT_TRUE(seen.back().last);
  int reports = 0;
  dir_size_run(std::move(copy), [&](FolderSizeResult) { return ++reports < 2; });
  EXPECT_EQ(reports, 2);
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
