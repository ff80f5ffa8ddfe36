#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "plimbar_posix/os.hpp"
#include "plimbar_posix/replacer.hpp"
#include "testkit/testkit.hpp"

namespace px = plimbar::posix;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A small tmpfs mounted on a folder of the test's own, unmounted on every way out.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Each case runs with an unnamed file and with a named temporary (a file system without
// O_TMPFILE).
class Replacer : public ::testing::TestWithParam<bool> {
 protected:
  px::ReplaceOptions options(px::ReplaceMode mode = px::ReplaceMode::Never) {
    hooks_.allow_unnamed = GetParam();
    px::ReplaceOptions o;
    o.mode = mode;
    o.hooks = &hooks_;
    return o;
  }
  plimbar::expected<void, px::ReplaceError> write(const std::string& target,
                                                  const std::string& data,
                                                  px::ReplaceMode mode = px::ReplaceMode::Never) {
    return px::replace_file_contents(target, data, options(mode));
  }
  testkit::TempDir dir_{"replacer"};
  px::ReplacerHooks hooks_;
};

INSTANTIATE_TEST_SUITE_P(Files, Replacer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Unnamed" : "NamedTemp";
                         });

TEST_P(Replacer, NewAndExistingTargets) {
  const std::string target = dir_ / "t.bin";
  // New target: created with 0666 less the umask.
  ASSERT_TRUE(write(target, "first"));
  EXPECT_EQ(testkit::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0666 & ~px::process_umask());
  // Existing target without asking to replace: refused, the old file untouched.
  auto refused = write(target, "second");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().exists());
  EXPECT_EQ(testkit::read_file(target), "first");
  // Asked to replace: replaced, the old file's mode kept.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write(target, "third", px::ReplaceMode::Replace));
  EXPECT_EQ(testkit::read_file(target), "third");
  EXPECT_EQ(mode_of(target), 0640u);
  // Asked for a fixed mode instead of the old file's: 0600 less the umask.
  auto private_mode = options(px::ReplaceMode::Replace);
  private_mode.new_file_mode = 0600;
  private_mode.keep_replaced_mode = false;
  ASSERT_TRUE(px::replace_file_contents(target, "fourth", private_mode));
  EXPECT_EQ(mode_of(target), 0600 & ~px::process_umask());
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"t.bin"});
}

TEST_P(Replacer, TargetAppearingMeanwhile) {
  const std::string target = dir_ / "t";
  for (auto mode : {px::ReplaceMode::Never, px::ReplaceMode::Replace}) {
    fs::remove(target);
    auto r = px::Replacer::begin(target, options(mode));
    ASSERT_TRUE(r);
    ASSERT_EQ(px::write_all(r->fd(), "new"), 0);
    testkit::write_file(target, "someone else's");
    auto committed = r->commit();
    if (mode == px::ReplaceMode::Never) {
      ASSERT_FALSE(committed);
      EXPECT_TRUE(committed.error().exists()) << committed.error().message;
      r->abandon();
      EXPECT_EQ(testkit::read_file(target), "someone else's");
    } else {
      ASSERT_TRUE(committed) << committed.error().message;
      EXPECT_EQ(testkit::read_file(target), "new");
    }
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"t"});
  }
}

// Only the nine permission bits are ever set: a set-user-ID, set-group-ID or sticky bit neither
// comes from the mode asked for nor stays from a replaced file. A time given is set to the
// nanosecond, also when it is given after the start, on a file written by path.
TEST_P(Replacer, OnlyPermissionBitsAndTheGivenTime) {
  const std::string target = dir_ / "t";
  const auto mtime_of = [&] {
    struct stat st {};
    ::stat(target.c_str(), &st);
    return std::pair<long long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  auto exact = options();
  exact.new_file_mode = 07755;
  exact.apply_umask = false;
  exact.modified = timespec{1'234'567'890, 123'456'789};
  ASSERT_TRUE(px::replace_file_contents(target, "new", exact));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(mtime_of(), (std::pair<long long, long>(1'234'567'890, 123'456'789)));

  ASSERT_EQ(::chmod(target.c_str(), 04750), 0);
  auto replacing = options(px::ReplaceMode::Replace);
  replacing.written_by_path = true;
  auto r = px::Replacer::begin(target, replacing);
  ASSERT_TRUE(r) << r.error().message;
  testkit::write_file(r->temp_path(), "replaced");
  r->set_modified(timespec{1'000'000'000, 7});
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(testkit::read_file(target), "replaced");
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(mtime_of(), (std::pair<long long, long>(1'000'000'000, 7)));
}

TEST_P(Replacer, AbandonedFileLeavesNothing) {
  {
    auto r = px::Replacer::begin(dir_ / "t", options());
    ASSERT_TRUE(r);
    ASSERT_EQ(px::write_all(r->fd(), "partial"), 0);
  }
  EXPECT_TRUE(dir_.names().empty());
}

TEST_P(Replacer, NoReplaceRenameRefused) {
  // A file system without RENAME_NOREPLACE: the hard link guards the name; where links are
  // refused too, a look before a plain rename.
  struct Case {
    bool links_refused;
    bool target_exists;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "links refused " << c.links_refused << ", exists " << c.target_exists);
    const std::string target = dir_ / "t";
    fs::remove(target);
    if (c.target_exists) testkit::write_file(target, "old");
    int renames = 0;
    hooks_.renameat2 = [&](int a, const char* from, int b, const char* to, unsigned flags) {
      ++renames;
      if (flags & RENAME_NOREPLACE) {
        errno = EINVAL;
        return -1;
      }
      return ::renameat2(a, from, b, to, flags);
    };
    hooks_.linkat = [&](int a, const char* from, int b, const char* to, int flags) {
      // The unnamed file's own link is not a rename and stays.
      if (c.links_refused && a != AT_FDCWD) {
        errno = EPERM;
        return -1;
      }
      return ::linkat(a, from, b, to, flags);
    };
    hooks_.allow_unnamed = false;
    px::ReplaceOptions o;
    o.hooks = &hooks_;
    auto r = px::replace_file_contents(target, "new", o);
    if (c.target_exists) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().exists());
      EXPECT_EQ(testkit::read_file(target), "old");
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(testkit::read_file(target), "new");
    }
    EXPECT_GE(renames, 1);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"t"});
  }
}

TEST_P(Replacer, FolderNotWritable) {
  // A file where the folder should be.
  testkit::write_file(dir_ / "file", "x");
  auto r = write(dir_ / "file/t", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_NE(r.error().message.find("file"), std::string::npos) << r.error().message;
  // A read-only file system (tests run as root, so permission bits would not stop them).
  const std::string ro = dir_ / "ro";
  TmpfsMount mount(ro, "size=64k,ro");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto refused = write(ro + "/t", "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EROFS) << refused.error().message;
}

TEST_P(Replacer, DiskFullLeavesNothing) {
  const std::string small = dir_ / "small";
  TmpfsMount mount(small, "size=1m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testkit::write_file(small + "/keep", "kept");
  {
    auto r = px::Replacer::begin(small + "/t", options());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(px::write_all(r->fd(), testkit::random_bytes(2 << 20, 1)), ENOSPC);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(small))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  // The space came back: a file that fits is written.
  EXPECT_TRUE(write(small + "/t", testkit::random_bytes(512 << 10, 2)));
}

TEST_P(Replacer, KilledWriterLeavesNothing) {
  const std::string target = dir_ / "t";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const auto opts = options();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = px::Replacer::begin(target, opts);
    if (!r) ::_exit(2);
    std::string chunk(1 << 20, 'x');
    if (px::write_all(r->fd(), chunk) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (GetParam()) {
    EXPECT_TRUE(dir_.names().empty());
  } else {
    // The killed writer's lock went with it: the next start in the folder removes the file.
    ASSERT_EQ(dir_.names().size(), 1u);
    EXPECT_TRUE(dir_.names()[0].starts_with(px::TEMP_PREFIX));
    px::remove_stale_temporaries(dir_.path().string());
    EXPECT_TRUE(dir_.names().empty());
  }
  EXPECT_TRUE(write(target, "after"));
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"t"});
}

TEST(ReplacerTemporaries, LiveWriterKeepsItsTemporary) {
  testkit::TempDir dir("replacer");
  px::ReplacerHooks hooks;
  hooks.allow_unnamed = false;
  px::ReplaceOptions o;
  o.hooks = &hooks;
  auto live = px::Replacer::begin(dir / "t", o);
  ASSERT_TRUE(live);
  // A leftover of a dead writer beside it, unlocked.
  const std::string stale = dir / (std::string(px::TEMP_PREFIX) + "dead00");
  testkit::write_file(stale, "left over");
  px::remove_stale_temporaries(dir.path().string());
  ASSERT_EQ(dir.names().size(), 1u);
  EXPECT_NE(dir.names()[0], fs::path(stale).filename());
  ASSERT_EQ(px::write_all(live->fd(), "done"), 0);
  ASSERT_TRUE(live->commit());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"t"});
}

TEST_P(Replacer, LinkedTargetIsRebuiltAndTheLinkStays) {
  // A relative link into another folder; the rebuild goes beside the file it leads to.
  fs::create_directories(dir_.path() / "real");
  testkit::write_file(dir_.path() / "real/a.zip", "old");
  ASSERT_EQ(::chmod((dir_ / "real/a.zip").c_str(), 0604), 0);
  fs::create_directories(dir_.path() / "links");
  fs::create_symlink("../real/a.zip", dir_.path() / "links/a.zip");
  ASSERT_TRUE(write(dir_ / "links/a.zip", "rebuilt", px::ReplaceMode::Replace));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "links/a.zip"));
  EXPECT_EQ(testkit::read_file(dir_.path() / "real/a.zip"), "rebuilt");
  EXPECT_EQ(mode_of(dir_ / "real/a.zip"), 0604u);
  // Without asking to replace, a link at the target counts as an existing target.
  auto refused = write(dir_ / "links/a.zip", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().exists());
  // A loop of links is reported.
  fs::create_symlink("loop2", dir_.path() / "loop1");
  fs::create_symlink("loop1", dir_.path() / "loop2");
  auto looped = write(dir_ / "loop1", "x", px::ReplaceMode::Replace);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, ELOOP);
}

TEST(ReplacerTemporaries, DefaultHooksReachReplacersWithoutTheirOwn) {
  testkit::TempDir dir("replacer");
  px::ReplacerHooks hooks;
  hooks.allow_unnamed = false;
  int refused = 0;
  hooks.renameat2 = [&](int a, const char* from, int b, const char* to, unsigned flags) {
    if (flags & RENAME_NOREPLACE) {
      ++refused;
      errno = EINVAL;
      return -1;
    }
    return ::renameat2(a, from, b, to, flags);
  };
  px::set_default_replacer_hooks(&hooks);
  auto written = px::replace_file_contents(dir / "t", "x");
  px::set_default_replacer_hooks(nullptr);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(px::replace_file_contents(dir / "u", "y"));
  EXPECT_EQ(refused, 1);
}

TEST(ReplacerOptions, ExactModeAndLinksReplacedThemselves) {
  testkit::TempDir dir("replacer");
  px::ReplaceOptions o;
  o.mode = px::ReplaceMode::Replace;
  o.new_file_mode = 0777;
  o.apply_umask = false;
  o.keep_replaced_mode = false;
  o.follow_links = false;
  testkit::write_file(dir.path() / "real", "real");
  std::filesystem::create_symlink("real", dir.path() / "link");
  ASSERT_TRUE(px::replace_file_contents(dir / "link", "copy", o));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "link"));
  EXPECT_EQ(testkit::read_file(dir.path() / "link"), "copy");
  EXPECT_EQ(testkit::read_file(dir.path() / "real"), "real");
  EXPECT_EQ(mode_of(dir / "link"), 0777u);
}

TEST(ReplacerOptions, WrittenByPathCommitsTheFileUnderTheTemporaryName) {
  // The file is written through its temporary's path, in place or by a new file renamed over
  // it; a clean-up meanwhile keeps it, and the mode follows the replacer's rules either way.
  enum class Writer { InPlace, RenamedOver, Abandoned, TargetAppears };
  for (auto writer :
       {Writer::InPlace, Writer::RenamedOver, Writer::Abandoned, Writer::TargetAppears}) {
    SCOPED_TRACE(static_cast<int>(writer));
    testkit::TempDir dir("replacer");
    const std::string target = dir / "t";
    px::ReplaceOptions o;
    o.written_by_path = true;
    o.sync = px::SyncMode::WhenReplacing;
    auto r = px::Replacer::begin(target, o);
    ASSERT_TRUE(r) << r.error().message;
    const std::string temp = r->temp_path();
    ASSERT_EQ(fs::path(temp).parent_path(), dir.path());
    EXPECT_TRUE(fs::path(temp).filename().string().starts_with(px::TEMP_PREFIX)) << temp;
    ASSERT_TRUE(fs::is_regular_file(temp));
    px::remove_stale_temporaries(dir.path().string());
    ASSERT_TRUE(fs::exists(temp));
    if (writer == Writer::RenamedOver) {
      const std::string beside = dir / "writer.part";
      testkit::write_file(beside, "renamed over");
      ASSERT_EQ(::chmod(beside.c_str(), 0600), 0);
      ASSERT_EQ(::rename(beside.c_str(), temp.c_str()), 0);
    } else {
      testkit::write_file(temp, "in place");
    }
    if (writer == Writer::Abandoned) {
      r->abandon();
      EXPECT_TRUE(dir.names().empty());
      continue;
    }
    if (writer == Writer::TargetAppears) testkit::write_file(target, "someone else's");
    auto committed = r->commit();
    if (writer == Writer::TargetAppears) {
      ASSERT_FALSE(committed);
      EXPECT_TRUE(committed.error().exists()) << committed.error().message;
      r->abandon();
      EXPECT_EQ(testkit::read_file(target), "someone else's");
    } else {
      ASSERT_TRUE(committed) << committed.error().message;
      EXPECT_EQ(testkit::read_file(target),
                writer == Writer::RenamedOver ? "renamed over" : "in place");
      EXPECT_EQ(mode_of(target), 0666 & ~px::process_umask());
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"t"});
  }
}

}  // namespace
