// Packing helpers on real folders: names, walk order, what is left out, progress, locks.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <plugin_protocol/runtime.hpp>
#include <testkit/testkit.hpp>

namespace pp = plugin_protocol;
namespace fs = std::filesystem;

namespace {

using testkit::TempDir;

// Collects archive names in the order the walk hands them over. Folders get a trailing "/", so a
// test can tell a folder from a file of the same name. A failed walk only marks the test as
// failed, and the names seen so far are still returned.
std::vector<std::string> walk(const fs::path& root, const std::string& name,
                              const pp::PackSkipSet& skip = {}) {
  std::vector<std::string> seen;
  // A throttle without a sink counts and sends nothing, so these walks need no socket.
  pp::ProgressThrottle throttle(std::nullopt);
  auto adder = [&](const pp::LocalItem& item) -> plimbar::expected<void, pp::reply::Error> {
    seen.push_back(item.archive_name + (item.is_dir() ? "/" : ""));
    return {};
  };
  auto r = pp::collect_local_entries(root.string(), name, throttle, adder, skip);
  EXPECT_TRUE(r);
  return seen;
}

TEST(PackEntryName, IsNormalisedAndNeverClimbs) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  // Outer slashes, doubled slashes and "." parts disappear, so "a/./b" and "a//b/" both become
  // "a/b". A ".." part refuses the name even where it would stay inside, as in "a/../b", while
  // "..a/b.." passes because its dots belong to longer names. The explicit length 3 keeps the NUL
  // byte in the string.
  const Case cases[] = {
      {"/docs/", "docs"}, {"a/./b", "a/b"},       {"a//b/", "a/b"}, {"plain", "plain"},
      {"///", ""},        {"../../x", ""},        {"a/../b", ""},   {std::string("a\0b", 3), ""},
      {"./", ""},         {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) {
    auto r = pp::check_pack_entry_name(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  EXPECT_EQ(pp::check_pack_entry_name("///").error(),
            (pp::reply::Error{pp::ErrorCode::Other, "pack entry has an empty archive name"}));
}

TEST(PackWalk, FolderFirstChildrenInByteOrderOnlyFilesAndFolders) {
  TempDir t;
  const fs::path d = t.path() / "d";
  fs::create_directories(d / "a");
  std::ofstream(d / "b");
  std::ofstream(d / "a" / "x");
  std::ofstream(d / "A");
  // This byte is not valid UTF-8, so the archive name is expected to carry U+FFFD (EF BF BD) in
  // its place.
  std::ofstream(d / "\xFF");
  // The folder lies outside d, so "hidden" could appear in the result only if the walk followed
  // linkdir.
  fs::create_directories(t.path() / "elsewhere");
  std::ofstream(t.path() / "elsewhere" / "hidden");
  fs::create_directory_symlink(t.path() / "elsewhere", d / "linkdir");
  fs::create_symlink(d / "b", d / "linkfile");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);  // opening it for reading would block
  // Byte order puts "A" (0x41) before "a" (0x61), and the contents of "a" follow it directly,
  // before its sibling "b".
  EXPECT_EQ(walk(d, "d"),
            (std::vector<std::string>{"d/", "d/A", "d/a/", "d/a/x", "d/b", "d/\xEF\xBF\xBD"}));
  // A link given directly adds nothing and is no error.
  EXPECT_TRUE(walk(d / "linkfile", "l").empty());
}

TEST(PackWalk, SkipsTheArchiveBeingWrittenAndStopsAtErrors) {
  TempDir t;
  std::ofstream(t.path() / "keep");
  std::ofstream(t.path() / "out.zip.tmp");
  pp::PackSkipSet skip;
  // The skip set is given the path on disk, not the archive name: the walk names its entries
  // "r/...".
  skip.add_path((t.path() / "out.zip.tmp").string());
  EXPECT_EQ(walk(t.path(), "r", skip), (std::vector<std::string>{"r/", "r/keep"}));

  pp::ProgressThrottle throttle(std::nullopt);
  // Refuses whatever it is given, so the walk has to stop and pass this error on unchanged.
  auto refuse = [](const pp::LocalItem&) -> plimbar::expected<void, pp::reply::Error> {
    return plimbar::unexpected(pp::reply::Error{pp::ErrorCode::TooLarge, "no"});
  };
  EXPECT_EQ(pp::collect_local_entries(t.path().string(), "r", throttle, refuse).error().message,
            "no");
  // With the same refusing adder, an ENOENT reply instead of "no" shows that the missing root is
  // reported before an item is offered.
  auto missing = pp::collect_local_entries((t.path() / "none").string(), "x", throttle, refuse);
  EXPECT_EQ(missing.error(), pp::io_error_reply(ENOENT));
}

TEST(ProgressThrottle, FirstFileAlwaysReportedThenAtMostOnePerInterval) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // With an interval of one hour only the first of the 1000 ticks is due. The other 999 count but
  // send nothing.
  pp::ProgressThrottle throttle(pp::ProgressSink{sv[0], 42}, std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i)
    throttle.tick("f" + std::to_string(i));
  EXPECT_EQ(throttle.count(), 1000u);
  ::shutdown(sv[0], SHUT_WR);
  auto first = pp::read_plugin_message(sv[1]);
  ASSERT_TRUE(first && std::holds_alternative<pp::WireMessage>(*first));
  // 42 is the id given to the sink, 1 the count at the first tick and "f0" its name.
  EXPECT_EQ(std::get<pp::Progress>(std::get<pp::WireMessage>(*first)), (pp::Progress{42, 1, "f0"}));
  // Shutting down the writing side lets this read meet the end of the stream instead of waiting
  // for more.
  auto end = pp::read_plugin_message(sv[1]);
  EXPECT_TRUE(end && std::holds_alternative<pp::EndOfStream>(*end));
  ::close(sv[0]);
  ::close(sv[1]);

  pp::ProgressThrottle silent(std::nullopt);
  silent.tick("x");
  EXPECT_EQ(silent.count(), 1u);
}

TEST(EnsureUnlocked, OnlyAnEncryptedArchiveWithoutPasswordIsRefused) {
  EXPECT_TRUE(pp::ensure_unlocked(false, std::nullopt));
  // An empty password still counts as a password. Only nullopt means that none was given.
  EXPECT_TRUE(pp::ensure_unlocked(true, std::string()));
  auto r = pp::ensure_unlocked(true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, pp::ErrorCode::Locked);
  EXPECT_EQ(r.error().message,
            "archive is encrypted \u2014 call Op::Unlock with the password first");
}

}  // namespace

TEST(ReplaceTarget, FollowsLinksToTheFileTheyName) {
  TempDir t;
  const std::string base = t.path().string();
  fs::create_directories(t.path() / "real");
  std::ofstream(t.path() / "real/a.zip") << "x";
  fs::create_symlink("real/a.zip", t.path() / "rel.zip");
  // Two links lie on this way: abs.zip names rel.zip by its full path, and rel.zip names
  // real/a.zip relative to its own folder.
  fs::create_symlink(t.path() / "rel.zip", t.path() / "abs.zip");
  // Neither the file nor its folder exists. The name is resolved all the same, so a new file can
  // be put where the link points.
  fs::create_symlink("nowhere/new.zip", t.path() / "dangling.zip");
  // The two links name each other, so following them never ends at a file and must give ELOOP.
  fs::create_symlink("loop2", t.path() / "loop1");
  fs::create_symlink("loop1", t.path() / "loop2");
  EXPECT_EQ(pp::replace_target(base + "/real/a.zip"), base + "/real/a.zip");
  EXPECT_EQ(pp::replace_target(base + "/rel.zip"), base + "/real/a.zip");
  EXPECT_EQ(pp::replace_target(base + "/abs.zip"), base + "/real/a.zip");
  EXPECT_EQ(pp::replace_target(base + "/dangling.zip"), base + "/nowhere/new.zip");
  EXPECT_EQ(pp::replace_target(base + "/missing.zip"), base + "/missing.zip");
  auto loop = pp::replace_target(base + "/loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), ELOOP);
}
