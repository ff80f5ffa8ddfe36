/*
 * Runs `rename_no_replace` in real temporary folders while hooks make `renameat2` and `linkat`
 * behave like file systems with different abilities. A hook either refuses with a chosen errno
 * value or passes the call on to the kernel, so the outcomes on disk are real. The tests compare
 * the returned errno value (0 for success) and the state of both names before and after. Call
 * counters show which route was taken, since different routes can leave the same files behind.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <plimbar/unique_fd.hpp>

#include "plimbar_posix/rename.hpp"
#include "plimbar_posix/replacer.hpp"
#include "testkit/testkit.hpp"

namespace px = plimbar::posix;
namespace fs = std::filesystem;

namespace {

// What stands at `path`, in a form one comparison checks.
std::string describe(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // `symlink_status` looks at the link itself, so a dangling link is described as "link:nowhere"
  // and not as "none".
  if (ec || st.type() == fs::file_type::not_found) return "none";
  if (fs::is_symlink(st)) return "link:" + fs::read_symlink(path).string();
  if (fs::is_directory(st)) {
    std::string text = "folder:";
    // Only entry names are listed, in the order the iterator gives them. The folders compared here
    // hold at most one entry, so the text is stable: "folder:inner;" for a source, "folder:" for
    // an empty target.
    for (const auto& e : fs::directory_iterator(path))
      text += e.path().filename().string() + ";";
    return text;
  }
  return "file:" + testkit::read_file(path);
}

// The file system a rename meets: with or without the no-replace rename (refused with the
// errno value given) and with or without hard links.
struct Road {
  const char* name;
  int no_replace_refused;  // 0: supported
  bool links_refused;
};

// Calls that reached the hooks. Both counters rise before any refusal, so refused attempts count
// too.
struct Counted {
  int no_replace = 0;
  int links = 0;
};

// `road` is copied into the lambdas, so callers may pass a temporary; `counted` is held by
// reference and must outlive the returned hooks.
px::ReplacerHooks hooks_for(const Road& road, Counted& counted) {
  px::ReplacerHooks hooks;
  hooks.renameat2 = [road, &counted](int a, const char* from, int b, const char* to,
                                     unsigned flags) {
    // Only calls with the no-replace flag are refused. A plain rename or a RENAME_EXCHANGE goes to
    // the kernel on every road.
    if (flags & RENAME_NOREPLACE) {
      ++counted.no_replace;
      if (road.no_replace_refused != 0) {
        errno = road.no_replace_refused;
        return -1;
      }
    }
    return ::renameat2(a, from, b, to, flags);
  };
  hooks.linkat = [road, &counted](int a, const char* from, int b, const char* to, int flags) {
    ++counted.links;
    if (road.links_refused) {
      errno = EPERM;
      return -1;
    }
    return ::linkat(a, from, b, to, flags);
  };
  return hooks;
}

px::UniqueFd open_folder(const fs::path& path) {
  return px::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

TEST(RenameNoReplace, TakenTargetsStayAndDanglingLinksFollowTheRule) {
  enum class Target { Missing, File, Folder, LiveLink, DanglingLink };
  struct Case {
    const char* name;
    Target target;
  };
  const Road roads[] = {
      {"native", 0, false},
      {"EINVAL, links", EINVAL, false},
      {"EINVAL, no links", EINVAL, true},
      {"ENOSYS, links", ENOSYS, false},
      {"EOPNOTSUPP, no links", EOPNOTSUPP, true},
  };
  const Case cases[] = {{"missing", Target::Missing},
                        {"file", Target::File},
                        {"empty folder", Target::Folder},
                        {"live link", Target::LiveLink},
                        {"dangling link", Target::DanglingLink}};
  // 5 roads, 5 targets, 2 kinds of source and 2 rules make 100 combinations, each in a fresh
  // folder so that no leftover affects the next.
  for (const Road& road : roads) {
    for (const Case& c : cases) {
      for (bool folder_source : {false, true}) {
        for (auto rule : {px::DanglingLink::Occupies, px::DanglingLink::Absent}) {
          SCOPED_TRACE(testing::Message()
                       << road.name << ", target " << c.name << ", source "
                       << (folder_source ? "folder" : "file") << ", dangling link "
                       << (rule == px::DanglingLink::Absent ? "absent" : "occupies"));
          testkit::TempDir dir("rename");
          const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
          if (folder_source) {
            testkit::write_file(src / "inner", "S");
          } else {
            testkit::write_file(src, "S");
          }
          testkit::write_file(dir.path() / "aim", "aim");
          switch (c.target) {
            case Target::Missing:
              break;
            case Target::File:
              testkit::write_file(dst, "old");
              break;
            case Target::Folder:
              fs::create_directory(dst);
              break;
            case Target::LiveLink:
              // A relative link resolves from its own folder: "aim" leads to the file written
              // above, while "nowhere" leads to nothing.
              fs::create_symlink("aim", dst);
              break;
            case Target::DanglingLink:
              fs::create_symlink("nowhere", dst);
              break;
          }
          const std::string src_before = describe(src), dst_before = describe(dst);

          Counted counted;
          const px::ReplacerHooks hooks = hooks_for(road, counted);
          auto to_dir = open_folder(dir.path());
          ASSERT_TRUE(to_dir);
          // The source is a path given with AT_FDCWD, the target a bare name under `to_dir`, so
          // the two descriptors must not be mixed up on any route.
          const int got =
              px::rename_no_replace(AT_FDCWD, src.c_str(), to_dir.get(), "dst", rule, &hooks);

          const bool replaces_link =
              c.target == Target::DanglingLink && rule == px::DanglingLink::Absent;
          // Without the one-step swap only the plain rename is left, and it puts no folder
          // in a link's place.
          const bool not_a_folder = replaces_link && folder_source && road.no_replace_refused != 0;
          if (not_a_folder) {
            EXPECT_EQ(got, ENOTDIR);
            EXPECT_EQ(describe(src), src_before);
            EXPECT_EQ(describe(dst), dst_before);
          } else if (c.target == Target::Missing || replaces_link) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(describe(src), "none");
            EXPECT_EQ(describe(dst), src_before);
          } else {
            // This covers files, folders and live links under both rules, and dangling links under
            // Occupies.
            EXPECT_EQ(got, EEXIST);
            EXPECT_EQ(describe(src), src_before);
            EXPECT_EQ(describe(dst), dst_before);
          }
          // A link is never written through.
          EXPECT_EQ(describe(dir.path() / "nowhere"), "none");
          EXPECT_EQ(describe(dir.path() / "aim"), "file:aim");
          // The no-replace rename is tried exactly once per call, also when it is refused or when
          // a dangling link is then replaced.
          EXPECT_EQ(counted.no_replace, 1);
          if (road.no_replace_refused == 0) {
            EXPECT_EQ(counted.links, 0);
          }
        }
      }
    }
  }
}

TEST(RenameNoReplace, OtherFailuresComeBackUnchanged) {
  // EXDEV above all: a move across file systems copies instead, so nothing may stand in for it.
  for (int refused : {EXDEV, EACCES}) {
    SCOPED_TRACE(refused);
    testkit::TempDir dir("rename");
    testkit::write_file(dir.path() / "src", "S");
    Counted counted;
    const px::ReplacerHooks hooks = hooks_for({"refused", refused, false}, counted);
    EXPECT_EQ(px::rename_no_replace(AT_FDCWD, (dir / "src").c_str(), AT_FDCWD,
                                    (dir / "dst").c_str(), px::DanglingLink::Absent, &hooks),
              refused);
    // Links would have worked on this road, so a count of 0 shows that no fallback was tried.
    EXPECT_EQ(counted.links, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"src"}));
  }
}

TEST(RenameNoReplace, DanglingLinkThatComesAliveOrCannotBeSwappedStays) {
  // The link is swapped out in one step and removed afterwards; when its destination appears
  // meanwhile, or the swap itself is refused, both names keep what they had.
  for (bool swap_refused : {false, true}) {
    SCOPED_TRACE(swap_refused ? "swap refused" : "destination appears");
    testkit::TempDir dir("rename");
    testkit::write_file(dir.path() / "src", "S");
    fs::create_symlink("nowhere", dir.path() / "dst");
    int swaps = 0;
    px::ReplacerHooks hooks;
    hooks.renameat2 = [&](int a, const char* from, int b, const char* to, unsigned flags) {
      if (flags & RENAME_EXCHANGE) {
        if (swap_refused) {
          errno = EINVAL;
          return -1;
        }
        // Creates the link's destination just before the first swap reaches the kernel. That swap
        // still happens, leaving the link at `src` and the file at `dst`; a second swap puts them
        // back, hence the count of 2 below. The post-increment keeps the second swap from writing
        // the file again.
        if (swaps++ == 0) testkit::write_file(dir.path() / "nowhere", "new");
      }
      return ::renameat2(a, from, b, to, flags);
    };
    const int got = px::rename_no_replace(AT_FDCWD, (dir / "src").c_str(), AT_FDCWD,
                                          (dir / "dst").c_str(), px::DanglingLink::Absent, &hooks);
    // A refused swap returns its own errno value; a link that came alive counts as an existing
    // target.
    EXPECT_EQ(got, swap_refused ? EINVAL : EEXIST);
    EXPECT_EQ(describe(dir.path() / "src"), "file:S");
    EXPECT_EQ(describe(dir.path() / "dst"), "link:nowhere");
    if (!swap_refused) {
      EXPECT_EQ(swaps, 2);
    }
  }
}

TEST(RenameNoReplace, DefaultReplacerHooksReachRenamesWithoutTheirOwn) {
  testkit::TempDir dir("rename");
  testkit::write_file(dir.path() / "src", "S");
  Counted counted;
  const px::ReplacerHooks hooks = hooks_for({"EINVAL, no links", EINVAL, true}, counted);
  px::set_default_replacer_hooks(&hooks);
  const int got = px::rename_no_replace(AT_FDCWD, (dir / "src").c_str(), AT_FDCWD,
                                        (dir / "dst").c_str(), px::DanglingLink::Occupies);
  // The default is a pointer to the local `hooks`, so it is cleared before the checks and before
  // `hooks` goes out of scope; later tests would otherwise use a dead object.
  px::set_default_replacer_hooks(nullptr);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(counted.no_replace, 1);
  // The one link attempt was refused with EPERM, so the file arrived by a rename without the
  // no-replace flag.
  EXPECT_EQ(counted.links, 1);
  EXPECT_EQ(describe(dir.path() / "dst"), "file:S");
}
