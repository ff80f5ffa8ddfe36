/*
 * Sends changing requests to archives made by `zip`, `7zz` or a raw builder, then checks the
 * outcome from two sides: through the plugin's own index and through outside tools reading the
 * file. Tests that send several requests keep one `ZipState`, so later steps work on the index
 * left by earlier ones and their order matters. Besides the content, they check what a rebuild
 * must leave alone: file mode, old times, members without a visible path, symbolic links and files
 * of others. The `zip`, `unzip` and `7zz` programs must be available.
 */
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

// Names exactly as stored, read by `unzip` and not through the plugin's index. They are sorted
// because a rebuild may change the order of members.
std::vector<std::string> member_names(const std::string& archive) {
  std::vector<std::string> out;
  std::istringstream lines(run({"unzip", "-Z1", archive}).output);
  for (std::string line; std::getline(lines, line);)
    out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A path that cannot be examined gives 0, as `st` starts zeroed, so a comparison with a real mode
// then fails.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Midnight is an even second, so the two-second steps of zip times can hold it exactly.
constexpr std::time_t OLD_TIME = 981158400;  // 2001-02-03 00:00:00 UTC

// A tree packed by `zip` with folder members, old times and a 0600 file.
class ZipChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(dir.path() / "src/a/deep");
    fs::create_directories(dir.path() / "src/empty");
    write_file(dir / "src/a/one.txt", "one");
    // Long and repetitive, so `zip` deflates it, while the three bytes of `one.txt` do not shrink
    // and are stored. Rebuilds thus have to carry both kinds.
    write_file(dir / "src/a/deep/two.txt", std::string(50'000, '2'));
    write_file(dir / "src/private.txt", "private");
    ::chmod((dir / "src/private.txt").c_str(), 0600);
    // Done after everything has been created, because making a file in a folder would refresh that
    // folder's time.
    for (const char* p : {"src/a/one.txt", "src/a/deep/two.txt", "src/private.txt", "src/a/deep",
                          "src/a", "src/empty"}) {
      struct utimbuf times {
        OLD_TIME, OLD_TIME
      };
      ::utime((dir / p).c_str(), &times);
    }
    ASSERT_EQ(run({"zip", "-qr", archive, "."}, dir / "src").status, 0);
    ::chmod(archive.c_str(), 0640);
    state = zip_open_index(archive);
  }
  // The fixture sets 0640, whereas a file newly made under umask 022 would normally get 0644, so a
  // rebuild that lost the old mode is noticed.
  void expect_archive_ok() {
    EXPECT_TRUE(unzip_tests_ok(archive));
    EXPECT_EQ(file_mode(archive), 0640u);
  }
  // Must be declared before `archive`, whose initializer uses it.
  TempDir dir;
  std::string archive = dir / "c.zip";
  ZipState state;
};

TEST_F(ZipChange, MkdirAndWrite) {
  expect_ok(call(state, op::Mkdir{"/made"}));
  EXPECT_ZIP_ERROR(call(state, op::Mkdir{"/made"}), ErrorCode::AlreadyExists,
                   "already exists: /made");
  // Neither `/x` nor `/x/y` exists. The listing below has no member for them: folders on the way
  // are derived from the file's name.
  expect_ok(call(state, op::Write{"/x/y/z.txt", bytes("zzz")}));
  EXPECT_ZIP_ERROR(call(state, op::Write{"/a", bytes("no")}), ErrorCode::AlreadyExists,
                   "is a directory: /a");
  expect_ok(call(state, op::Write{"/private.txt", bytes("replaced")}));
  expect_archive_ok();
  EXPECT_EQ(unzip_member(archive, "x/y/z.txt"), "zzz");
  EXPECT_EQ(unzip_member(archive, "private.txt"), "replaced");
  EXPECT_EQ(unzip_member(archive, "a/deep/two.txt"), std::string(50'000, '2'));
  EXPECT_EQ(member_names(archive),
            (std::vector<std::string>{"a/", "a/deep/", "a/deep/two.txt", "a/one.txt", "empty/",
                                      "made/", "private.txt", "x/y/z.txt"}));
  EXPECT_EQ(names(list(state, "/x")), (std::vector<std::string>{"y/"}));
  // Replacing the content must keep the 0600 the member had before.
  Reply stat = call(state, op::Stat{"/private.txt"});
  EXPECT_EQ(std::get<reply::Entry>(stat).entry.mode, 0600u);
  // Members and folders that did not change keep their times.
  for (const char* path : {"/a", "/a/one.txt", "/empty"}) {
    EXPECT_EQ(std::get<reply::Entry>(call(state, op::Stat{path})).entry.mtime, OLD_TIME) << path;
  }
  EXPECT_ZIP_ERROR(call(state, op::WriteChunk{"/a/one.txt", 0, bytes("x")}), ErrorCode::Unsupported,
                   "write_chunk not supported");
}

TEST_F(ZipChange, RenameAndRemove) {
  EXPECT_ZIP_ERROR(call(state, op::Rename{"/a", "/a/b"}), ErrorCode::Other,
                   "cannot rename a directory into itself");
  EXPECT_ZIP_ERROR(call(state, op::Rename{"/a", "/empty"}), ErrorCode::AlreadyExists,
                   "already exists: /empty");
  EXPECT_ZIP_ERROR(call(state, op::Rename{"/nope", "/x"}), ErrorCode::NotFound,
                   "no such path: /nope");
  // `/ab` begins with the text `/a` but does not lie inside it, so this must pass where the rename
  // to `/a/b` above was refused.
  expect_ok(call(state, op::Rename{"/a", "/ab"}));
  expect_ok(call(state, op::Rename{"/private.txt", "/ab/p.txt"}));
  expect_archive_ok();
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"ab/", "ab/deep/", "ab/deep/two.txt",
                                                             "ab/one.txt", "ab/p.txt", "empty/"}));
  EXPECT_EQ(unzip_member(archive, "ab/deep/two.txt"), std::string(50'000, '2'));
  EXPECT_EQ(std::get<reply::Entry>(call(state, op::Stat{"/ab/one.txt"})).entry.mtime, OLD_TIME);

  EXPECT_ZIP_ERROR(call(state, op::Remove{"/ab", false}), ErrorCode::Other,
                   "directory not empty (use recursive remove)");
  EXPECT_ZIP_ERROR(call(state, op::Remove{"/nope", false}), ErrorCode::NotFound,
                   "no such path: /nope");
  // An empty folder goes without the recursive flag, unlike `/ab` above.
  expect_ok(call(state, op::Remove{"/empty", false}));
  expect_ok(call(state, op::Remove{"/ab/p.txt", false}));
  expect_ok(call(state, op::Remove{"/ab/deep", true}));
  expect_archive_ok();
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"ab/", "ab/one.txt"}));
  expect_ok(call(state, op::Remove{"/ab", true}));
  EXPECT_TRUE(list(state, "/").empty());
  // An archive without members is still an archive: just the end record.
  EXPECT_EQ(read_file(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_FALSE(zip_open_index(archive).open_error);
}

TEST_F(ZipChange, UploadStreamsLocalFiles) {
  std::string local = dir / "upload.bin";
  // Three MiB need many reads, and the varying pattern (0, 2, 4, 7 and so on) lets a lost or
  // misplaced block show up in the comparison.
  std::string content(3u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 / 3);
  write_file(local, content);
  EXPECT_ZIP_ERROR(call(state, op::Upload{local, "/up.bin", 5, 0}), ErrorCode::Unsupported,
                   "packer upload cannot resume at an offset");
  // The missing local file must fail the request without harming the archive; the upload that
  // follows works on the same state.
  Reply missing = call(state, op::Upload{dir / "none", "/up.bin", 0, 0});
  ASSERT_NE(as_error(missing), nullptr);
  EXPECT_EQ(as_error(missing)->code, ErrorCode::Other);
  expect_ok(call(state, op::Upload{local, "/up.bin", 0, 0}));
  expect_archive_ok();
  EXPECT_EQ(unzip_member(archive, "up.bin"), content);
  // Index 3 is `up.bin`, after `a/`, `empty/` and `private.txt`.
  EXPECT_EQ(list(state, "/")[3].size, content.size());
}

TEST_F(ZipChange, FailedRebuildKeepsIndexAndFile) {
  // The archive's folder disappears: no temporary file can be made there.
  std::string moved = dir / "moved";
  fs::create_directories(dir.path() / "box");
  fs::rename(archive, dir / "box/c.zip");
  ZipState boxed = zip_open_index(dir / "box/c.zip");
  // The state still holds the old path, whose folder is now gone. Moving the folder back later
  // lets the same state try again.
  fs::rename(dir / "box", moved);
  Reply failed = call(boxed, op::Remove{"/private.txt", false});
  ASSERT_NE(as_error(failed), nullptr);
  EXPECT_EQ(as_error(failed)->code, ErrorCode::Other);
  // The removal failed, so `private.txt` must still be listed: the index may change only once the
  // new file is in place.
  EXPECT_EQ(names(list(boxed, "/")), (std::vector<std::string>{"a/", "empty/", "private.txt"}));
  fs::rename(moved, dir / "box");
  EXPECT_TRUE(unzip_tests_ok(dir / "box/c.zip"));
  expect_ok(call(boxed, op::Remove{"/private.txt", false}));
  EXPECT_EQ(names(list(boxed, "/")), (std::vector<std::string>{"a/", "empty/"}));
}

TEST(ZipChangeNew, FirstChangeCreatesArchive) {
  TempDir dir;
  ::umask(027);
  std::string archive = dir / "new.zip";
  ZipState state = zip_open_index(archive);
  expect_ok(call(state, op::Mkdir{"/d"}));
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"d/"}));
  // A new archive has no earlier mode to keep, so the umask decides: 0666 without 027 is 0640.
  EXPECT_EQ(file_mode(archive), 0640u);
  ::umask(022);
}

TEST(ZipChangeNew, NeverReplacesAFileThatAppeared) {
  TempDir dir;
  std::string target = dir / "appears.zip";
  auto written =
      write_archive_file(target, plimbar::posix::ReplaceMode::Never, "archive already exists: {}",
                         [&](ZipWriter&, int) -> plimbar::expected<void, Error> {
                           // Runs after the writing has begun and before the move into place,
                           // which is the moment when a file appearing at the target matters.
                           write_file(target, "someone else's file");
                           return {};
                         });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(written.error().message, "archive already exists: " + target);
  EXPECT_EQ(read_file(target), "someone else's file");
  // Only the other file is left, so the temporary one was removed after the failed move.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The archive did not exist when the plugin started; a file that appeared at its path since
// is someone else's and survives the first change untouched.
TEST(ZipChangeNew, FirstChangeNeverReplacesAnArchiveThatAppeared) {
  TempDir dir;
  std::string archive = dir / "late.zip";
  ZipState state = zip_open_index(archive);
  write_file(dir / "theirs.txt", "their data");
  ASSERT_EQ(run({"zip", "-q", archive, "theirs.txt"}, dir.path().string()).status, 0);
  std::string before = read_file(archive);
  EXPECT_ZIP_ERROR(call(state, op::Mkdir{"/d"}), ErrorCode::AlreadyExists,
                   "already exists: " + archive);
  EXPECT_EQ(read_file(archive), before);
  // `/d` must not stay in the index after the refused change, and the members of the other archive
  // must not show up either.
  EXPECT_TRUE(list(state, "/").empty());
}

TEST(ZipChangeHidden, SkippedAndShadowedMembersAreCarried) {
  TempDir dir;
  RawZip raw;
  raw.add({.name = "./", .data = "", .attributes = (040755u << 16) | 0x10});
  // This name and `a/b` both lead to the path `/a/b`. The later member is the visible one, and
  // this one is kept as hidden.
  raw.add({.name = "a//b", .data = "old"});
  raw.add({.name = "a/b", .data = "new"});
  raw.add({.name = "other.txt", .data = "o"});
  std::string archive = dir / "h.zip";
  write_file(archive, raw.build());
  ZipState state = zip_open_index(archive);
  // Removing an unrelated member forces a rebuild, which must carry `./` and `a//b` along under
  // their odd names.
  expect_ok(call(state, op::Remove{"/other.txt", false}));
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"./", "a//b", "a/b"}));
  EXPECT_EQ(read_member(state, "/a/b"), "new");
  // Only the visible member moves. The hidden one keeps its name `a//b`, so `/a` exists again
  // after the rename.
  expect_ok(call(state, op::Rename{"/a", "/c"}));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"./", "a//b", "c/b"}));
  EXPECT_EQ(read_member(state, "/c/b"), "new");
  EXPECT_EQ(read_member(state, "/a/b"), "old") << "the shadowed copy is shown once uncovered";
  expect_ok(call(state, op::Remove{"/a", true}));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"./", "c/b"}));
}

TEST(ZipChangeEncrypted, NewMembersAreEncrypted) {
  for (const char* method : {"-mem=AES256", "-mem=ZipCrypto"}) {
    SCOPED_TRACE(method);
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    write_file(dir / "src/secret.txt", "top secret text");
    std::string archive = dir / "enc.zip";
    ASSERT_EQ(run({"7zz", "a", "-tzip", method, "-pSecret", archive, "."}, dir / "src").status, 0);
    ZipState state = zip_open_index(archive);
    // Before the unlock there is no password to encrypt with, and the write must be refused rather
    // than leave a plain member in an encrypted archive.
    EXPECT_EQ(as_error(call(state, op::Write{"/new.txt", bytes("fresh data")}))->code,
              ErrorCode::Locked);
    expect_ok(call(state, op::Unlock{"Secret"}));
    expect_ok(call(state, op::Write{"/new.txt", bytes("fresh data")}));
    // The content is 15 bytes long, below the 20 that `copy_raw` needs to copy AES data as it is,
    // so carrying it means decoding and encrypting again.
    expect_ok(call(state, op::Rename{"/secret.txt", "/moved.txt"}));
    EXPECT_TRUE(sevenzip_tests_ok(archive, "Secret"));
    RunResult listing = run({"7zz", "l", "-slt", "-pSecret", archive});
    // `7zz` marks an encrypted member with a plus sign, so two of them mean that both the new and
    // the moved member are encrypted.
    EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '+'), 2) << listing.output;
    EXPECT_EQ(read_file(archive).find("fresh data"), std::string::npos);
    EXPECT_EQ(read_member(state, "/new.txt"), "fresh data");
    EXPECT_EQ(read_member(state, "/moved.txt"), "top secret text");
    EXPECT_FALSE(sevenzip_tests_ok(archive, "wrong"));
  }
}

// An archive reached through symbolic links: the file they name is rebuilt in its own folder
// and replaced; every link stays a link.
TEST(ZipChangeLinked, ChangesThroughASymbolicLinkReplaceTheFileItNames) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directories(dir.path() / "links");
  write_file(dir / "one.txt", "one");
  ASSERT_EQ(run({"zip", "-q", "-X", dir / "real/a.zip", "one.txt"}, dir.path().string()).status, 0);
  ::chmod((dir / "real/a.zip").c_str(), 0640);
  // A relative target counts from the folder of the link, here `links`, and not from the working
  // folder. The second link points to this one, so two steps lead to the file.
  fs::create_symlink("../real/a.zip", dir.path() / "links/first.zip");
  fs::create_symlink(dir.path() / "links/first.zip", dir.path() / "links/second.zip");
  ZipState state = zip_open_index(dir / "links/second.zip");
  expect_ok(call(state, op::Write{"/two.txt", bytes("two")}));
  // A second change shows that the state still finds the real file after the first rebuild
  // replaced it.
  expect_ok(call(state, op::Rename{"/one.txt", "/uno.txt"}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "links/second.zip"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "links/first.zip"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "links/first.zip"), "../real/a.zip");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "real/a.zip")));
  EXPECT_EQ(file_mode(dir / "real/a.zip"), 0640u);
  EXPECT_TRUE(unzip_tests_ok(dir / "real/a.zip"));
  EXPECT_EQ(member_names(dir / "real/a.zip"), (std::vector<std::string>{"two.txt", "uno.txt"}));
  EXPECT_EQ(unzip_member(dir / "real/a.zip", "uno.txt"), "one");
  // One entry here and two in `links` show that no temporary file was left in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "real"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "links"), {}), 2);
  EXPECT_EQ(read_member(state, "/two.txt"), "two");
}

}  // namespace
}  // namespace zipwell::test
