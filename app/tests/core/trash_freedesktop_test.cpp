/*
 * Moves real files in a temporary folder to the trash through LocalVfs::trash and checks what
 * lands on disk, then runs list_trash, trash_original_name and remove_trashinfo on the same
 * layout. An item lies in a `files` folder and its record in the `info` folder beside it, under
 * the same name with .trashinfo added. The fixture points XDG_DATA_HOME into the temporary folder
 * before each test, so the home trash these calls use is the test's own. Checks that need another
 * user or a private mount run in a callback that reports by number, which the test compares
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <regex>

#include "runtime/dirs.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/trash.hpp"
#include "vfs_test_support.hpp"

namespace fs = std::filesystem;
using namespace plimbar::vfs;
using plimbar::fstest::read_file;
using plimbar::fstest::run_as_nobody;
using plimbar::fstest::run_in_child;
using plimbar::fstest::TempDir;
using plimbar::fstest::write_file;

namespace {

// The environment belongs to the whole process, so tests on this fixture must not overlap within
// one process.
class Trash : public ::testing::Test {
 protected:
  // data_ is only named here, not created. The first trashed item or write_file brings the folders
  // into being, so a test can start from a missing trash.
  void SetUp() override {
    data_ = t_.path() / "data";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    // Kept because a test may overwrite HOME.
    if (const char* h = std::getenv("HOME")) home_ = h;
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    if (home_) ::setenv("HOME", home_->c_str(), 1);
  }
  std::string files() const { return (data_ / "Trash/files").string(); }
  std::string info() const { return (data_ / "Trash/info").string(); }
  TempDir t_;
  fs::path data_;
  std::optional<std::string> home_;
};

// Uses lstat, so a link would show its own mode. A failed query gives 0, which makes a comparison
// with 0700 fail for a missing folder as well.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(Trash, HomeTrashFolderFollowsTheDataFolder) {
  EXPECT_EQ(home_trash_files_dir(), files());
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(home_trash_files_dir(), "/data/Trash/files");
  ::setenv("HOME", t_.str("home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME counts like an unset one: both fall back to .local/share below HOME.
  EXPECT_EQ(home_trash_files_dir(), t_.str("home") + "/.local/share/Trash/files");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(home_trash_files_dir(), t_.str("home") + "/.local/share/Trash/files");
}

// The order of the moves matters: the first report.pdf keeps its name, and the second gets a
// number before the extension, report.2.pdf.
TEST_F(Trash, MovesKeepRecordsResolveClashesAndListBack) {
  write_file(t_.path() / "one/report.pdf", "first");
  write_file(t_.path() / "two/report.pdf", "second");
  write_file(t_.path() / "one/with space%\xff", "odd");
  fs::create_directories(t_.path() / "one/folder/inner");
  LocalVfs vfs;
  for (const char* rel :
       {"one/report.pdf", "two/report.pdf", "one/with space%\xff", "one/folder"}) {
    auto r = vfs.trash(t_.str(rel));
    ASSERT_TRUE(r.has_value()) << rel << ": " << r.error().display();
    // symlink_status looks at the path itself, so a dangling link left behind would also count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t_.path() / rel))) << rel;
  }
  EXPECT_EQ(read_file(files() + "/report.pdf"), "first");
  EXPECT_EQ(read_file(files() + "/report.2.pdf"), "second");
  EXPECT_TRUE(fs::is_directory(files() + "/folder/inner"));
  // Created trash folders are private: they show deleted names and where they were.
  for (const auto& p : {data_ / "Trash", data_ / "Trash/files", data_ / "Trash/info"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  const std::string record = read_file(info() + "/report.2.pdf.trashinfo");
  // regex_match must cover the whole record, so an extra line or a missing final newline fails.
  // The group cannot run past its line because `.` does not match a newline.
  const std::regex shape(
      "\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m, shape)) << record;
  EXPECT_EQ(m[1].str(), t_.str("two/report.pdf"));
  const std::string odd = read_file(info() + "/with space%\xff.trashinfo");
  // Bytes are percent-encoded one by one: the space becomes %20, the percent sign %25 and the byte
  // 0xFF %FF, while slashes stay. The newline in the search string pins the end of the value.
  EXPECT_NE(odd.find("/with%20space%25%FF\n"), std::string::npos) << odd;

  // The name that is not UTF-8 is left out of the listing, the rest is listed sorted.
  write_file(files() + "/.DS_Store", "");
  auto listing = list_trash({});
  // With no mounts given, only the home trash is listed. The .DS_Store file must not show up
  // either.
  EXPECT_FALSE(listing.denied);
  EXPECT_EQ(listing.entries,
            (std::vector<std::string>{files() + "/folder", files() + "/report.2.pdf",
                                      files() + "/report.pdf"}));
  // A missing item is reported as a trash error, not as an Io error.
  EXPECT_EQ(vfs.trash(t_.str("missing")).error().kind(), VfsError::Kind::Trash);
  EXPECT_TRUE(vfs.trash(t_.str("missing"))
                  .error()
                  .display()
                  .starts_with("trash: Error during a `trash` operation: "));
}

// A name of 255 bytes, the most a file system takes, does not fit with ".trashinfo" behind it:
// the item's name in the trash is shortened (at a character boundary, its number and extension
// kept) so that its record fits too, and the record gives the original name back.
TEST_F(Trash, LongNamesAreShortenedInTheTrashAndTheRecordKeepsThemWhole) {
  // "é" straddles the cut: 240 bytes, then its two, then 13 more.
  const std::string name = std::string(240, 'n') + "\xc3\xa9" + std::string(9, 'm') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  write_file(t_.path() / "one" / name, "first");
  write_file(t_.path() / "two" / name, "second");
  write_file(t_.path() / "one" / std::string(255, 'z'), "no extension");
  LocalVfs vfs;
  for (const std::string& rel : {"one/" + name, "two/" + name, "one/" + std::string(255, 'z')}) {
    auto r = vfs.trash(t_.str(rel));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // A record name may have 255 bytes and ".trashinfo" takes 10, which leaves 245 for the item.
  // With ".txt" the stem may have 241 bytes, but byte 241 is the first half of "é", so the cut
  // falls back to 240. With ".2.txt" the stem gets 245 - 6 = 239 bytes, and a name without an
  // extension gets all 245.
  struct Case {
    std::string in_trash, original, content;
  } cases[] = {
      {std::string(240, 'n') + ".txt", name, "first"},
      {std::string(239, 'n') + ".2.txt", name, "second"},
      {std::string(245, 'z'), std::string(255, 'z'), "no extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_trash);
    const std::string item = files() + "/" + c.in_trash;
    EXPECT_EQ(read_file(item), c.content);
    EXPECT_TRUE(fs::exists(info() + "/" + c.in_trash + ".trashinfo"));
    EXPECT_EQ(trash_original_name(item), c.original);
  }
  EXPECT_EQ(list_trash({}).entries.size(), 3u);
  // No record, or a record without a usable Path=: no original name.
  write_file(files() + "/stray", "");
  EXPECT_EQ(trash_original_name(files() + "/stray"), std::nullopt);
  // The escape "%2" lacks its second digit, so the whole path is refused instead of being partly
  // decoded.
  write_file(info() + "/stray.trashinfo", "[Trash Info]\nPath=/bad%2\n");
  EXPECT_EQ(trash_original_name(files() + "/stray"), std::nullopt);
  // %0A decodes to a newline, only the last part of the path is returned, and the unreadable date
  // does not matter.
  write_file(info() + "/stray.trashinfo", "[Trash Info]\nPath=/x/a%0Ab\nDeletionDate=x\n");
  EXPECT_EQ(trash_original_name(files() + "/stray"), "a\nb");
  EXPECT_EQ(trash_original_name(t_.str("one/elsewhere")), std::nullopt);
}

TEST_F(Trash, ListingOfMissingUnreadableAndMountFolders) {
  // A trash folder that does not exist yet is an empty listing, not a denied one.
  EXPECT_EQ(list_trash({}).entries.size(), 0u);
  EXPECT_FALSE(list_trash({}).denied);

  // The mount folders are named after the owner of the home folder, which need not be the user
  // running the test.
  struct stat home;
  ASSERT_EQ(::stat(plimbar::runtime::home_dir_or_root().c_str(), &home), 0);
  const std::string uid = std::to_string(home.st_uid);
  const std::string mnt = t_.str("mnt");
  write_file(mnt + "/.Trash-" + uid + "/files/a", "");
  write_file(mnt + "/.Trash/" + uid + "/files/b", "");
  // Under .Trashes the items lie directly in the user's folder, without a `files` level.
  write_file(mnt + "/.Trashes/" + uid + "/c", "");
  write_file(files() + "/h", "");
  // The same mount given three times, once with a trailing slash, must be listed once.
  auto listing = list_trash({mnt, mnt + "/", mnt});
  // This is not a plain byte order: '-' sorts before '/', yet .Trash/ comes ahead of .Trash-.
  EXPECT_EQ(listing.entries,
            (std::vector<std::string>{files() + "/h", mnt + "/.Trash/" + uid + "/files/b",
                                      mnt + "/.Trash-" + uid + "/files/a",
                                      mnt + "/.Trashes/" + uid + "/c"}));

  // From here the folders above the home trash are opened to others and only its `files` folder is
  // closed, so another user gets as far as that folder and is refused there.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(t_.str().c_str(), 0755);
  ::chmod(data_.c_str(), 0755);
  ::chmod((data_ / "Trash").c_str(), 0755);
  ::chmod(files().c_str(), 0700);
  const std::string a = mnt + "/.Trash-" + uid + "/files/a";
  const std::string b = mnt + "/.Trash/" + uid + "/files/b";
  const std::string c = mnt + "/.Trashes/" + uid + "/c";
  // The refused home trash must set `denied` without hiding the entries of the mount. 1 means the
  // flag was missing, 2 that the entries differ.
  const int status = run_as_nobody([&] {
    auto l = list_trash({mnt});
    if (!l.denied) return 1;
    return l.entries == std::vector<std::string>{b, a, c} ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Trash, InfoRecordsAreRemovedOnlyInsideTrashFolders) {
  const std::string uid = std::to_string(::getuid());
  // The record exists in each row, so only the shape of the item's path decides. The refused rows
  // are near misses: a longer folder name, a letter after the uid, lower case, a folder other than
  // `files`, and .Trashes.
  struct Case {
    std::string item, record;
    bool removed;
  } cases[] = {
      {"home/Trash/files/report.pdf", "home/Trash/info/report.pdf.trashinfo", true},
      {"usb/.Trash-" + uid + "/files/x", "usb/.Trash-" + uid + "/info/x.trashinfo", true},
      {"usb/.Trash/" + uid + "/files/y", "usb/.Trash/" + uid + "/info/y.trashinfo", true},
      {"usb/.Trashy/files/z", "usb/.Trashy/info/z.trashinfo", false},
      {"usb/.Trash-" + uid + "x/files/x", "usb/.Trash-" + uid + "x/info/x.trashinfo", false},
      {"usb/trash/files/w", "usb/trash/info/w.trashinfo", false},
      {"usb/Trash/other/v", "usb/Trash/info/v.trashinfo", false},
      {"usb/.Trashes/" + uid + "/files/u", "usb/.Trashes/" + uid + "/info/u.trashinfo", false},
  };
  for (const auto& c : cases) {
    write_file(t_.path() / c.record, "[Trash Info]\n");
    // The item itself is never created: its path alone leads to the record.
    remove_trashinfo(t_.str(c.item));
    EXPECT_EQ(fs::exists(t_.path() / c.record), !c.removed) << c.item;
  }
  // Paths without a file name or parent folder must simply return.
  remove_trashinfo("/");
  remove_trashinfo("");
}

TEST_F(Trash, ItemsOnAnotherMountGoToThatMountsTrash) {
  const std::string mnt = t_.str("mnt");
  fs::create_directory(mnt);
  write_file(t_.path() / "home-side.txt", "");
  // unshare and the mounts change the process that calls them, so they happen in a child and the
  // test's own process keeps its view of the file system. 77 stands for a setup that is not
  // permitted here, and the small numbers tell which check failed.
  const int status = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    // Without making the mounts private, the tmpfs could propagate back to the namespace the child
    // came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
    write_file(mnt + "/sub/x.txt", "on tmpfs");
    auto r = LocalVfs().trash(mnt + "/sub/x.txt");
    if (!r) return 1;
    // The new tmpfs has no trash folder, so the call has to create this one, again with mode 0700.
    const std::string base = mnt + "/.Trash-" + std::to_string(::getuid());
    if (read_file(base + "/files/x.txt") != "on tmpfs") return 2;
    // Records on a mount hold the path relative to its top folder.
    if (read_file(base + "/info/x.txt.trashinfo").find("\nPath=sub/x.txt\n") == std::string::npos) {
      return 3;
    }
    if (mode_of(base) != 0700 || mode_of(base + "/files") != 0700) return 4;
    auto listing = list_trash({mnt});
    if (listing.entries != std::vector<std::string>{base + "/files/x.txt"}) return 5;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
  EXPECT_EQ(status, 0);
}
