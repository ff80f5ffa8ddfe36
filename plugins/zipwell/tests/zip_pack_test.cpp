/*
 * Packs a small source tree with the plugin and has the result judged by unzip, zipinfo and 7zz as
 * well as by the plugin's own reader. The fixture makes the tree afresh for each test, with files
 * chosen for their mode, time and type. New archives go through pack(), while additions go through
 * call() on a ZipState that was opened on the existing archive. Progress is caught in a socket
 * pair and read only after the request has returned.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

// Progress messages a request wrote into the other end of a socket pair.
struct ProgressPipe {
  // The request writes into fds[0] and drain() reads from fds[1]. Nothing reads while the request
  // runs, so its messages wait in the socket buffer.
  ProgressPipe() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~ProgressPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The 7 is the id that the messages must carry back.
  plugin_protocol::ProgressSink sink() const { return {fds[0], 7}; }
  // Shutting down the writing side first lets the loop end at EndOfStream; with it open, the read
  // after the last message would block. The sink can't be used after this.
  std::vector<plugin_protocol::Progress> drain() {
    ::shutdown(fds[0], SHUT_WR);
    std::vector<plugin_protocol::Progress> out;
    for (;;) {
      auto read = plugin_protocol::read_plugin_message(fds[1]);
      if (!read || std::holds_alternative<plugin_protocol::EndOfStream>(*read)) break;
      out.push_back(
          std::get<plugin_protocol::Progress>(std::get<plugin_protocol::WireMessage>(*read)));
    }
    return out;
  }
  int fds[2];
};

std::string zipinfo(const std::string& archive) {
  return run({"zipinfo", archive}).output;
}

class ZipPack : public ::testing::Test {
 protected:
  // The umask is set before any file is made, because the modes expected below, 0644 for archives
  // and 0755 for folders, depend on it.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(dir.path() / "src/d/sub");
    write_file(dir / "src/d/text.txt", std::string(30'000, 'a') + "end");
    write_file(dir / "src/d/sub/private.txt", "private");
    ::chmod((dir / "src/d/sub/private.txt").c_str(), 0600);
    write_file(dir / "src/d/old.txt", "from 1975");
    // May 1975 lies before 1980, the first year a DOS time can express.
    struct utimbuf ancient {
      170000000, 170000000
    };
    ::utime((dir / "src/d/old.txt").c_str(), &ancient);
    struct utimbuf odd {
      1000000001, 1000000001
    };  // an odd second
    ::utime((dir / "src/d/text.txt").c_str(), &odd);
    // The link's target exists, so a packer that followed links would add a member named "link",
    // which the listing check would show.
    fs::create_symlink("/etc/passwd", dir.path() / "src/d/link");
  }
  Reply pack(const std::string& target, std::vector<plugin_protocol::PackEntry> entries,
             std::uint32_t level = 2, std::string password = {},
             plugin_protocol::ProgressSink sink = {}, bool progress = false) {
    // A pack request names its own target, so a fresh state with no archive opened is enough.
    ZipState unused;
    op::Pack request;
    request.level = level;
    request.progress = progress;
    request.target = target;
    request.entries = std::move(entries);
    request.password = std::move(password);
    return call(unused, request, sink);
  }
  TempDir dir;
};

TEST_F(ZipPack, LevelsModesTimesAndLinks) {
  struct Case {
    std::uint32_t level;
    const char* method;
  };
  // Levels 0 to 3 run from stored to maximum deflate. Level 9 has no method of its own and gives
  // the same normal deflate as level 2.
  for (const Case& c : {Case{0, "Stored"}, Case{1, "Defl:F"}, Case{2, "Defl:N"}, Case{3, "Defl:X"},
                        Case{9, "Defl:N"}}) {
    std::string target = dir / fmt::format("level{}.zip", c.level);
    // The slashes around the archive name are trimmed: "/d/" gives members such as d/text.txt.
    expect_ok(pack(target, {{dir / "src/d", "/d/"}}, c.level));
    EXPECT_TRUE(unzip_tests_ok(target));
    RunResult verbose = run({"unzip", "-v", target});
    EXPECT_NE(verbose.output.find(std::string(c.method) + " "), std::string::npos)
        << c.level << "\n"
        << verbose.output;
  }
  std::string target = dir / "level2.zip";
  struct stat st {};
  ::stat(target.c_str(), &st);
  // A new file made under umask 022 ends up as 0666 less 022, which is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(unzip_member(target, "d/text.txt"), std::string(30'000, 'a') + "end");
  std::string info = zipinfo(target);
  EXPECT_EQ(info.find("link"), std::string::npos) << "links are left out";
  EXPECT_NE(info.find("drwxr-xr-x"), std::string::npos);
  // The member of 7 bytes is sub/private.txt. It is 0600 on disk but stands in the archive as
  // 0644.
  EXPECT_NE(info.find("-rw-r--r--  6.3 unx        7 b- defN"), std::string::npos) << info;
  ZipState packed = zip_open_index(target);
  auto files = list(packed, "/d");
  ASSERT_EQ(names(files), (std::vector<std::string>{"old.txt", "sub/", "text.txt"}));
  // DOS times count in steps of two seconds, so 1000000001 is rounded down to 1000000000.
  EXPECT_EQ(files[2].mtime, 1000000000) << "two-second precision";
  EXPECT_GT(*files[0].mtime, 1600000000) << "a file from before 1980 gets the time of packing";
}

TEST_F(ZipPack, RefusalsLeaveNothingBehind) {
  write_file(dir / "exists.zip", "x");
  EXPECT_ZIP_ERROR(pack(dir / "exists.zip", {{dir / "src/d", "d"}}), ErrorCode::AlreadyExists,
                   "archive already exists: " + (dir / "exists.zip"));
  EXPECT_ZIP_ERROR(pack(dir / "none.zip", {}), ErrorCode::Other, "nothing to pack");
  // Only slashes leave nothing after trimming, which is refused because the members would have no
  // name.
  EXPECT_ZIP_ERROR(pack(dir / "none.zip", {{dir / "src/d", "///"}}), ErrorCode::Other,
                   "pack entry has an empty archive name");
  EXPECT_ZIP_ERROR(pack(dir / "none/x.zip", {{dir / "src/d", "d"}}), ErrorCode::Other,
                   "No such file or directory (os error 2)");
  // The missing source comes second, after a folder that can be packed, so the count below also
  // covers a pack that fails after a good entry.
  Reply missing = pack(dir / "none.zip", {{dir / "src/d", "d"}, {dir / "src/missing", "m"}});
  EXPECT_NE(as_error(missing), nullptr);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "only src and exists.zip";
}

TEST_F(ZipPack, Progress) {
  fs::create_directories(dir.path() / "many");
  // The zero-padded numbers make f0000 the first name in sorted order, which the first progress
  // message relies on.
  for (int i = 0; i < 1000; ++i)
    write_file(dir / fmt::format("many/f{:04}", i), "small");
  ProgressPipe pipe;
  std::string target = dir / "many/inside.zip";  // packed into the folder being packed
  expect_ok(pack(target, {{dir / "many", "many"}}, 2, "", pipe.sink(), true));
  auto progress = pipe.drain();
  ASSERT_FALSE(progress.empty());
  // A thousand files give fewer than 100 messages, so progress is not sent for every file.
  EXPECT_LT(progress.size(), 100u);
  EXPECT_EQ(progress[0].done, 1u) << "files are counted, folders are not";
  EXPECT_EQ(progress[0].id, 7u);
  EXPECT_EQ(progress[0].message, "many/f0000");
  EXPECT_TRUE(unzip_tests_ok(target));
  ZipState packed = zip_open_index(target);
  EXPECT_EQ(list(packed, "/many").size(), 1000u) << "the archive being written is not packed";

  ProgressPipe quiet;
  // The sink is connected here too; it is the progress flag in the request that keeps it silent.
  expect_ok(pack(dir / "quiet.zip", {{dir / "many", "many"}}, 2, "", quiet.sink(), false));
  EXPECT_TRUE(quiet.drain().empty());
}

TEST_F(ZipPack, Password) {
  std::string target = dir / "pw.zip";
  expect_ok(pack(target, {{dir / "src/d", "d"}}, 0, "pw"));  // stored: clear text would show
  EXPECT_TRUE(sevenzip_tests_ok(target, "pw"));
  EXPECT_FALSE(sevenzip_tests_ok(target, "wrong"));
  // The text holds 30'000 times the letter a, so a run of eight would be found in the raw archive
  // if the stored data were not encrypted.
  EXPECT_EQ(read_file(target).find("aaaaaaaa"), std::string::npos);
  ZipState packed = zip_open_index(target);
  EXPECT_EQ(as_error(call(packed, op::Unlock{"wrong"}))->code, ErrorCode::WrongPassword);
  expect_ok(call(packed, op::Unlock{"pw"}));
  EXPECT_EQ(read_member(packed, "/d/text.txt"), std::string(30'000, 'a') + "end");
  EXPECT_EQ(read_member(packed, "/d/sub/private.txt"), "private");
}

TEST_F(ZipPack, AddLocalReplacesAndCarries) {
  std::string archive = dir / "a.zip";
  // Level 3 leaves a mark: unzip lists the method as Defl:X, so a member compressed anew at
  // another level would show a different line.
  expect_ok(pack(archive, {{dir / "src/d", "d"}}, 3));
  std::string before = run({"unzip", "-v", archive}).output;
  ZipState state = zip_open_index(archive);
  write_file(dir / "new.txt", "replacement");
  ProgressPipe pipe;
  op::AddLocal add;
  add.progress = true;
  // The first entry replaces a member that exists, the second adds a folder under a new name.
  add.entries = {{dir / "new.txt", "d/old.txt"}, {dir / "src/d/sub", "extra"}};
  expect_ok(call(state, add, pipe.sink()));
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_EQ(unzip_member(archive, "d/old.txt"), "replacement");
  EXPECT_EQ(unzip_member(archive, "extra/private.txt"), "private");
  std::string after = run({"unzip", "-v", archive}).output;
  // Returns the columns in front of the name, among them sizes, method and CRC. The name must
  // occur in the listing, since the cut is made from its position back to the line break before
  // it.
  auto line_of = [](const std::string& listing, const std::string& name) {
    auto end = listing.find(name);
    auto start = listing.rfind('\n', end);
    return listing.substr(start, end - start);
  };
  EXPECT_EQ(line_of(after, "d/text.txt"), line_of(before, "d/text.txt"))
      << "carried members keep their compressed data";
  // The state was not opened again, so the addition must have refreshed its index: the size is now
  // 11, the length of "replacement".
  auto files = list(state, "/d");
  EXPECT_EQ(files[0].name, "old.txt");
  EXPECT_EQ(files[0].size, 11u);
  EXPECT_TRUE(files[0].mtime.has_value());
  auto progress = pipe.drain();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].message, "d/old.txt") << "new files are counted first";
}

TEST_F(ZipPack, AddLocalIntoEncryptedArchive) {
  fs::create_directories(dir.path() / "secret");
  write_file(dir / "secret/s.txt", "secret content");
  std::string archive = dir / "aes.zip";
  ASSERT_EQ(
      run({"7zz", "a", "-tzip", "-mem=AES256", "-pSecret", archive, "."}, dir / "secret").status,
      0);
  ZipState state = zip_open_index(archive);
  op::AddLocal add;
  add.entries = {{dir / "src/d/text.txt", "plain.txt"}};
  // Adding needs the password as well. The same request passes once the archive is unlocked, and
  // the new member is encrypted with the rest.
  EXPECT_EQ(as_error(call(state, add))->code, ErrorCode::Locked);
  expect_ok(call(state, op::Unlock{"Secret"}));
  expect_ok(call(state, add));
  EXPECT_TRUE(sevenzip_tests_ok(archive, "Secret"));
  RunResult listing = run({"7zz", "l", "-slt", "-pSecret", archive});
  std::size_t encrypted = 0;
  for (auto at = listing.output.find("Encrypted = +"); at != std::string::npos;
       at = listing.output.find("Encrypted = +", at + 1)) {
    ++encrypted;
  }
  // One mark each for s.txt and the added plain.txt.
  EXPECT_EQ(encrypted, 2u) << listing.output;
  EXPECT_EQ(read_member(state, "/plain.txt"), std::string(30'000, 'a') + "end");
  EXPECT_EQ(read_member(state, "/s.txt"), "secret content");
}

}  // namespace
}  // namespace zipwell::test
