/*
 * Runs LocalVfs on real files in temporary folders and compares the results with what the system
 * itself reports. Most tests build a small tree, make one or more calls, and then check both the
 * returned value or error and the state left on disk, since a refused call must leave the files as
 * they were. Links get special attention: whether an operation follows one or acts on the link
 * itself differs between calls. Two tests use threads to check listings and renames under
 * concurrent changes, and the permission tests need root so that they can run a call as another
 * user.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "runtime/dirs.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::vfs;
using plimbar::fstest::read_file;
using plimbar::fstest::run_as_nobody;
using plimbar::fstest::TempDir;
using plimbar::fstest::write_file;
using Kind = VfsError::Kind;

namespace {
std::string text(const Bytes& b) {
  return {b.begin(), b.end()};
}
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
}  // namespace

// Relative link targets are resolved from the folder that holds the link, so "to_sub" reaches
// "sub", while "loop" names itself and can never be resolved.
TEST(LocalVfs, ListsEveryKindOfEntry) {
  TempDir t;
  write_file(t.path() / "file.txt", "hello");
  fs::create_directory(t.path() / "sub");
  fs::create_directory_symlink("sub", t.path() / "to_sub");
  fs::create_symlink("missing", t.path() / "dangling");
  fs::create_symlink("loop", t.path() / "loop");
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0644), 0);
  write_file(t.path() / "bad\xff-name", "x");

  LocalVfs vfs;
  auto listed = vfs.list_dir(t.str());
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, VfsEntry> by_name;
  for (auto& e : *listed)
    by_name[e.name] = e;
  // Seven distinct names also means that "." and ".." are left out.
  ASSERT_EQ(by_name.size(), 7u);

  // is_dir follows a link, but is_symlink and the mode describe the link itself, so "to_sub" is a
  // folder and a link at once. A link that cannot be resolved is listed as no folder instead of
  // failing the listing. The raw byte 0xFF in a name is shown as the replacement character.
  struct Case {
    const char* name;
    bool is_dir, is_symlink;
    mode_t type;
  } cases[] = {{"file.txt", false, false, S_IFREG},
               {"sub", true, false, S_IFDIR},
               {"to_sub", true, true, S_IFLNK},
               {"dangling", false, true, S_IFLNK},
               {"loop", false, true, S_IFLNK},
               {"fifo", false, false, S_IFIFO},
               {"bad\xEF\xBF\xBD-name", false, false, S_IFREG}};
  for (const auto& c : cases) {
    ASSERT_TRUE(by_name.count(c.name)) << c.name;
    const auto& e = by_name[c.name];
    EXPECT_EQ(e.is_dir, c.is_dir) << c.name;
    EXPECT_EQ(e.is_symlink, c.is_symlink) << c.name;
    EXPECT_EQ(e.mode & S_IFMT, c.type) << c.name;
    EXPECT_TRUE(e.mtime.has_value()) << c.name;
  }
  EXPECT_EQ(by_name["file.txt"].size, 5u);
}

// A folder large enough that its status queries are shared out: every entry is listed once, in
// the system's order, with the same fields a status query of its own gives.
TEST(LocalVfs, LargeFolderListsEachEntryOnceInSystemOrderWithItsOwnStatus) {
  TempDir t;
  fs::create_directory(t.path() / "sub");
  constexpr int N = 9000;
  for (int i = 0; i < N; ++i) {
    // Ten of the names (0, 997, up to 8973) end in a byte that is not UTF-8, so the conversion of
    // names is covered too.
    const std::string name = "e" + std::to_string(i) + (i % 997 == 0 ? "\xfe" : "");
    const auto p = t.path() / name;
    // The kinds alternate and the file sizes run from 0 to 45 in steps of 5, so a status given to
    // the wrong entry shows up as a difference.
    switch (i % 5) {
      case 0:
        write_file(p, std::string(static_cast<std::size_t>(i % 50), 'x'));
        break;
      case 1:
        fs::create_directory(p);
        break;
      case 2:
        fs::create_directory_symlink("sub", p);
        break;
      case 3:
        fs::create_symlink("missing", p);
        break;
      default:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
  }
  // What the system says, one entry at a time.
  std::vector<VfsEntry> want;
  DIR* dir = ::opendir(t.str().c_str());
  ASSERT_NE(dir, nullptr);
  // The folder does not change between this walk and the listing below, so both see the entries in
  // the same order.
  while (dirent* d = ::readdir(dir)) {
    const std::string raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st, target;
    ASSERT_EQ(::lstat((t.path() / raw).c_str(), &st), 0);
    VfsEntry e = entry_from_stat(plimbar::runtime::to_utf8_lossy(raw), st);
    // lstat says only that the entry is a link; a second query that follows it decides whether it
    // leads to a folder.
    if (e.is_symlink) {
      e.is_dir = ::stat((t.path() / raw).c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    want.push_back(std::move(e));
  }
  ::closedir(dir);
  // One more than N because "sub" lies in the same folder.
  ASSERT_EQ(want.size(), static_cast<std::size_t>(N + 1));

  auto listed = LocalVfs().list_dir(t.str());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ((*listed)[i], want[i]) << i << ": " << want[i].name;
}

// While files are being made in a folder, a listing may or may not show the ones made during
// it, but every one made before it began must be there.
TEST(LocalVfs, FolderBeingWrittenToListsEverythingMadeBeforeTheListing) {
  TempDir t;
  constexpr int N = 20000;
  std::atomic<int> made{0};
  std::thread writer([&] {
    for (int i = 0; i < N; ++i) {
      write_file(t.path() / ("f" + std::to_string(i)), "x");
      // Stored only after the file is written, so the count never runs ahead of the files that
      // exist.
      made.store(i + 1);
    }
  });
  int listings = 0, short_ones = 0;
  // `before` is read ahead of the listing. If it is 500, then f0 to f499 existed when the listing
  // began and must all be in it; later files may be missing.
  for (int before = made.load(); before < N; before = made.load()) {
    auto listed = LocalVfs().list_dir(t.str());
    ASSERT_TRUE(listed.has_value());
    std::vector<bool> seen(static_cast<std::size_t>(N), false);
    for (const VfsEntry& e : *listed)
      seen[static_cast<std::size_t>(std::stoi(e.name.substr(1)))] = true;
    ++listings;
    // Only the first `before` marks are counted, so files made during the listing have no
    // influence.
    if (std::count(seen.begin(), seen.begin() + before, true) != before) ++short_ones;
  }
  writer.join();
  EXPECT_EQ(short_ones, 0) << "of " << listings << " listings";
  // With the writer finished, the number must be exact.
  auto last = LocalVfs().list_dir(t.str());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), static_cast<std::size_t>(N));
}

// A missing path and a link to a file get the same answer as a plain file, with the path as the
// caller gave it.
TEST(LocalVfs, ListingSomethingThatIsNoFolderFailsWithNotADirectory) {
  TempDir t;
  write_file(t.path() / "f", "");
  fs::create_symlink("f", t.path() / "link_to_file");
  LocalVfs vfs;
  for (const auto& p : {t.str("f"), t.str("missing"), t.str("link_to_file")}) {
    auto r = vfs.list_dir(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().display(), "not a directory: " + p);
  }
}

TEST(LocalVfs, UnreadableFolderFailsWithIo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir t;
  ::chmod(t.str().c_str(), 0755);
  fs::create_directory(t.path() / "closed");
  ::chmod(t.str("closed").c_str(), 0700);
  // The folder above is open to others and only this one is closed, so the refusal comes from
  // reading "closed" itself. The error must keep the system's code.
  const std::string closed = t.str("closed");
  const int status = run_as_nobody([&] {
    auto r = LocalVfs().list_dir(closed);
    return !r && r.error().kind() == Kind::Io && r.error().os_code() == EACCES ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(LocalVfs, MkdirIsNotRecursiveAndNeverReusesAFolder) {
  TempDir t;
  LocalVfs vfs;
  EXPECT_TRUE(vfs.mkdir(t.str("new")).has_value());
  EXPECT_TRUE(fs::is_directory(t.path() / "new"));
  // The first path exists by now, and the second lacks its parent folder "a".
  for (const auto& p : {t.str("new"), t.str("a/b")}) {
    auto r = vfs.mkdir(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), Kind::Io) << p;
  }
}

TEST(LocalVfs, RenameNeverReplacesButTakesThePlaceOfADanglingLink) {
  TempDir t;
  write_file(t.path() / "a", "A");
  write_file(t.path() / "b", "B");
  LocalVfs vfs;
  auto r = vfs.rename(t.str("a"), t.str("b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "target already exists: " + t.str("b"));
  EXPECT_EQ(read_file(t.path() / "a"), "A");
  EXPECT_EQ(read_file(t.path() / "b"), "B");

  // The target is judged by following the link. This one leads nowhere, so it does not count as
  // existing, and the rename replaces the link itself rather than creating "nowhere".
  fs::create_symlink("nowhere", t.path() / "dangling");
  ASSERT_TRUE(vfs.rename(t.str("a"), t.str("dangling")).has_value());
  EXPECT_FALSE(fs::is_symlink(t.path() / "dangling"));
  EXPECT_EQ(read_file(t.path() / "dangling"), "A");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "a")));

  // A link to an existing file is an existing target.
  fs::create_symlink("b", t.path() / "to_b");
  write_file(t.path() / "c", "C");
  EXPECT_EQ(vfs.rename(t.str("c"), t.str("to_b")).error().kind(), Kind::AlreadyExists);
}

TEST(LocalVfs, ConcurrentRenamesOntoOneTargetLetExactlyOneWin) {
  TempDir t;
  constexpr int N = 8;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < N; ++i)
      write_file(t.path() / ("src" + std::to_string(i)), std::to_string(i));
    // Each round uses a new target, because the one from the round before already exists.
    const std::string target = t.str("target" + std::to_string(round));
    std::atomic<int> wins{0}, exists{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
      // `i` is copied because the loop goes on changing it. The other variables are shared by
      // reference and outlive the threads, which are joined below.
      threads.emplace_back([&, i] {
        auto r = LocalVfs().rename(t.str("src" + std::to_string(i)), target);
        if (r)
          ++wins;
        else if (r.error().kind() == Kind::AlreadyExists)
          ++exists;
      });
    }
    for (auto& th : threads)
      th.join();
    // Checking for the target first and renaming afterwards would let two threads pass the check,
    // and the later one would overwrite the earlier. One win and seven AlreadyExists errors show
    // that check and rename are one step.
    ASSERT_EQ(wins.load(), 1);
    ASSERT_EQ(exists.load(), N - 1);
    // The winner's source is already gone; fs::remove accepts a missing path.
    for (int i = 0; i < N; ++i)
      fs::remove(t.path() / ("src" + std::to_string(i)));
  }
}

TEST(LocalVfs, RemoveStaysInsideTheTree) {
  TempDir t;
  write_file(t.path() / "outside/keep.txt", "keep");
  write_file(t.path() / "tree/a/b/c.txt", "c");
  write_file(t.path() / "tree/top.txt", "t");
  // Following this link during the removal would delete keep.txt outside the tree.
  fs::create_directory_symlink(t.path() / "outside", t.path() / "tree/a/link_out");
  fs::create_symlink(t.path() / "outside/keep.txt", t.path() / "tree/file_link");
  fs::create_symlink("tree", t.path() / "tree/a/b/loop");
  ASSERT_EQ(::mkfifo(t.str("tree/a/fifo").c_str(), 0644), 0);

  LocalVfs vfs;
  // Single removes a folder only when it is empty. Here it must fail and leave the tree for the
  // recursive call.
  auto r = vfs.remove(t.str("tree"), plugin_host::RemoveMode::Single);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  ASSERT_TRUE(vfs.remove(t.str("tree"), plugin_host::RemoveMode::Recursive).has_value());
  EXPECT_FALSE(fs::exists(t.path() / "tree"));
  EXPECT_EQ(read_file(t.path() / "outside/keep.txt"), "keep");

  // A link is removed itself, also a link to a folder with `recursive`.
  fs::create_directory_symlink(t.path() / "outside", t.path() / "dirlink");
  ASSERT_TRUE(vfs.remove(t.str("dirlink"), plugin_host::RemoveMode::Recursive).has_value());
  EXPECT_TRUE(fs::exists(t.path() / "outside/keep.txt"));
  fs::create_directory(t.path() / "empty");
  EXPECT_TRUE(vfs.remove(t.str("empty"), plugin_host::RemoveMode::Single).has_value());
}

TEST(LocalVfs, ReadHonoursTheCapWithoutReadingPastIt) {
  TempDir t;
  write_file(t.path() / "ten", "0123456789");
  LocalVfs vfs;
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9.
  EXPECT_EQ(text(*vfs.read(t.str("ten"), 10)), "0123456789");
  auto small = vfs.read(t.str("ten"), 9);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().display(), "file too large: 10 bytes (cap 9)");
  // Files whose status shows no size: an endless one fails at the cap, a short one is read.
  auto endless = vfs.read("/dev/zero", 4096);
  // /dev/zero reports no size, so only counting while reading can stop the call.
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().kind(), Kind::TooLarge);
  auto proc = vfs.read("/proc/self/status", 1 << 20);
  // Files under /proc also report size 0, which must not be taken for an empty file.
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(text(*proc).find("Pid:"), std::string::npos);
  // A FIFO without a writer does not hang the call.
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0644), 0);
  auto fifo = vfs.read(t.str("fifo"), 100);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_TRUE(fifo->empty());
}

TEST(LocalVfs, WritesAndWindowReads) {
  TempDir t;
  LocalVfs vfs;
  const std::string f = t.str("f");
  ASSERT_TRUE(vfs.write(f, bytes("a long old content")).has_value());
  // A chunk at offset 0 starts the file over: the longer old content is gone, not just its first
  // three bytes.
  ASSERT_TRUE(vfs.write_chunk(f, 0, bytes("new")).has_value());
  EXPECT_EQ(read_file(f), "new");
  // Offset 3 is the current end of "new", so this chunk is appended.
  ASSERT_TRUE(vfs.write_chunk(f, 3, bytes("-tail")).has_value());
  EXPECT_EQ(read_file(f), "new-tail");
  // A chunk at a later offset does not create a missing file.
  EXPECT_EQ(vfs.write_chunk(t.str("missing"), 5, bytes("x")).error().kind(), Kind::Io);
  EXPECT_FALSE(fs::exists(t.path() / "missing"));

  // The file holds the 8 bytes "new-tail". A window is clipped at the end, and one that starts at
  // or behind the end is empty, not an error. In the last row offset plus length exceeds 64 bits,
  // so the sum must not wrap around.
  struct Case {
    std::uint64_t offset, len;
    const char* want;
  } cases[] = {
      {0, 3, "new"}, {4, 100, "tail"}, {8, 1, ""}, {100, 5, ""}, {2, UINT64_MAX, "w-tail"}};
  for (const auto& c : cases) {
    auto r = vfs.read_range(f, c.offset, c.len);
    ASSERT_TRUE(r.has_value()) << c.offset;
    EXPECT_EQ(text(*r), c.want) << c.offset;
  }
}

TEST(LocalVfs, StatAndTreeTotals) {
  TempDir t;
  write_file(t.path() / "big", std::string(5000, 'x'));
  write_file(t.path() / "tree/a.txt", "12345");
  write_file(t.path() / "tree/sub/b.txt", "123");
  // Both links would spoil the totals if followed: this one adds 5000 bytes, and link_up leads
  // back to a folder above the tree.
  fs::create_symlink(t.path() / "big", t.path() / "tree/link_to_big");
  fs::create_directory_symlink(t.path(), t.path() / "tree/sub/link_up");
  fs::create_directory(t.path() / "empty");
  LocalVfs vfs;
  EXPECT_EQ(*vfs.stat_tree(t.str("big")), (TreeStats{5000, 1}));
  EXPECT_EQ(*vfs.stat_tree(t.str("empty")), (TreeStats{0, 0}));
  // 5 + 3 bytes in two files; folders and links add nothing.
  EXPECT_EQ(*vfs.stat_tree(t.str("tree")), (TreeStats{8, 2}));

  auto root = vfs.stat("/");
  ASSERT_TRUE(root.has_value());
  // The root has no last path part to serve as its name.
  EXPECT_EQ(root->name, "/");
  EXPECT_TRUE(root->is_dir);
  auto link = vfs.stat(t.str("tree/sub/link_up"));
  EXPECT_EQ(link->name, "link_up");
  // As in a listing, the link is described itself while is_dir looks through it.
  EXPECT_TRUE(link->is_symlink);
  EXPECT_TRUE(link->is_dir);
  EXPECT_EQ(vfs.stat(t.str("big"))->size, 5000u);
}

TEST(LocalVfs, SetPermsKeepsOnlyPermissionBits) {
  TempDir t;
  write_file(t.path() / "f", "");
  LocalVfs vfs;
  // 0100644 is a full mode as stat gives it, with the bits for a regular file in front; only 0644
  // may be applied.
  ASSERT_TRUE(vfs.set_perms(t.str("f"), 0100644).has_value());
  struct stat st;
  ASSERT_EQ(::stat(t.str("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(t.str().c_str(), 0755);
  const std::string f = t.str("f");
  // Only the owner or root may change a mode, so the call fails as another user although the file
  // can be reached.
  const int status = run_as_nobody([&] {
    auto r = LocalVfs().set_perms(f, 0600);
    return !r && r.error().display() == "permission denied: " + f ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(LocalVfs, PathsWithNulAreRefusedBeforeTouchingAnything) {
  TempDir t;
  write_file(t.path() / "a", "keep");
  LocalVfs vfs;
  // The length is given because the literal would otherwise end at its NUL. A path cut there names
  // the existing file "a", so an unchecked remove or write would hit that file.
  const std::string bad = t.str("a") + std::string("\0x", 2);
  std::vector<VfsResult<void>> results;
  results.push_back(vfs.mkdir(bad));
  results.push_back(vfs.rename(t.str("a"), bad));
  results.push_back(vfs.remove(bad, plugin_host::RemoveMode::Recursive));
  results.push_back(vfs.trash(bad));
  results.push_back(vfs.write(bad, bytes("x")));
  results.push_back(vfs.write_chunk(bad, 0, bytes("x")));
  results.push_back(vfs.set_perms(bad, 0600));
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "io: file name contained an unexpected NUL byte");
  }
  // These calls return values of different types, so they cannot join the vector above. text() is
  // the message without the "io: " prefix that display() adds.
  EXPECT_EQ(vfs.read(bad, 100).error().text(), NUL_IN_PATH);
  EXPECT_EQ(vfs.read_range(bad, 0, 1).error().text(), NUL_IN_PATH);
  EXPECT_EQ(vfs.list_dir(bad).error().text(), NUL_IN_PATH);
  EXPECT_EQ(vfs.stat(bad).error().text(), NUL_IN_PATH);
  EXPECT_EQ(vfs.stat_tree(bad).error().text(), NUL_IN_PATH);
  // The file the shortened path would have named is still intact.
  EXPECT_EQ(read_file(t.path() / "a"), "keep");
}

// The answers must agree with each other: the features that caps() denies are refused with a fixed
// text when called.
TEST(LocalVfs, FixedAnswers) {
  LocalVfs vfs;
  EXPECT_EQ(vfs.scheme(), "file");
  EXPECT_EQ(vfs.root_label(), "");
  const auto c = vfs.caps();
  EXPECT_TRUE(c.writable && c.trash && c.set_perms && c.mkdir && c.write_chunk && c.random_read &&
              c.stat_tree);
  EXPECT_FALSE(c.locked || c.read_stream || c.local_transfer || c.add_local);
  EXPECT_EQ(vfs.open_read_stream("/").error().text(), "read stream not supported");
  EXPECT_EQ(vfs.upload("/a", "/b", 0, 1).error().text(), "local transfer not supported");
  // No separate session is offered, and callers must expect a null pointer.
  EXPECT_EQ(vfs.fork_session(), nullptr);
}
