// Changes to archives and packing; every archive written is checked by 7zz.
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "seven_state.hpp"
#include "sevenz_test_util.hpp"

using namespace sevenz_test;
namespace pp = plugin_protocol;

namespace {

// The tests run 7zz on the archive right after a call, so a change has to be complete on disk by
// the time the reply comes back.
pp::Reply call(sevenwell::SevenState& s, pp::Op op) {
  return sevenwell::seven_handle(s, 1, op, pp::ProgressSink{});
}

// Replies other than errors give an empty string. Comparing the result with an empty string is
// therefore how tests ask for some error without fixing its wording.
std::string message_of(const pp::Reply& r) {
  auto* e = std::get_if<pp::reply::Error>(&r);
  return e ? e->message : "";
}

// The expression is evaluated once and kept, because most uses change the archive and a second
// evaluation would repeat the change. The loop form makes the macro a single statement, so it can
// follow an if without braces. Commas in braced requests do no harm, as they stand inside the
// parentheses of a call.
#define EXPECT_OK(expr)                                                       \
  do {                                                                        \
    auto _r = (expr);                                                         \
    EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(_r)) << message_of(_r); \
  } while (0)

// Directories end in a slash, and a reply that carries no entries gives an empty list.
std::vector<std::string> names_of(const pp::Reply& r) {
  std::vector<std::string> out;
  if (auto* e = std::get_if<pp::reply::Entries>(&r))
    for (const auto& x : e->entries)
      out.push_back(x.name + (x.is_dir ? "/" : ""));
  return out;
}

// 7zz must test the archive cleanly; returns its technical listing.
std::string checked(const fs::path& archive, const std::string& password = "") {
  // A password switch is passed even when there is no password, so that 7zz never stops to ask for
  // one at a prompt.
  std::string p = password.empty() ? " -p-" : " -p" + quote(password);
  int st = 0;
  std::string out = run("7zz t -bd" + p + " " + quote(archive) + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  // This listing has one line of the form name = value for each property, and the tests search it
  // as plain text. It is returned even when the check above failed, so a test can go on to report
  // more.
  return run("7zz l -slt" + p + " " + quote(archive) + " 2>&1");
}

// The search moves on by one character after each match, so overlapping matches would count too. A
// text that ends in a newline matches a whole name, while one without it matches every name that
// starts that way.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The map holds the contents by member name, so tests can compare what survived a change. By
// default all the data shares one solid block, and changing one member means decoding and packing
// the others again. The archive lies beside the tree folder, not in it, so 7zz does not pack its
// own output.
struct Solid {
  TempDir dir;
  fs::path archive = dir.path() / "s.7z";
  std::map<std::string, std::string> files = {{"a/one.txt", text_bytes(120'000, 1)},
                                              {"a/two.bin", random_bytes(30'000, 2)},
                                              {"b.txt", "bee\n"},
                                              {"e", ""}};
  explicit Solid(const std::string& args = "-ms=on") {
    for (const auto& [n, d] : files)
      write_file(dir.path() / "tree" / n, d);
    run("cd " + quote(dir.path() / "tree") + " && 7zz a -bd " + args + " " + quote(archive) +
        " . >/dev/null");
  }
};

// Opening a path with no file gives an empty archive, and the first change creates the file. The
// second change then rewrites that file through the same state.
TEST(SevenWrite, NewArchiveFromMkdirAndWrite) {
  TempDir dir;
  fs::path archive = dir.path() / "n.7z";
  auto s = sevenwell::seven_open(archive.string());
  EXPECT_OK(call(s, pp::op::Mkdir{"/new"}));
  std::string slt = checked(archive);
  // The directory must be a real entry with a modification time, not just a prefix of some file's
  // name. The text follows the order in which 7zz prints the properties.
  EXPECT_NE(slt.find("Path = new\nSize = 0\nPacked Size = 0\nModified = "), std::string::npos)
      << slt;
  EXPECT_EQ((fs::status(archive).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  std::string text = text_bytes(10'000, 4);
  EXPECT_OK(call(s, pp::op::Write{"/docs/notes/readme.txt", pp::Bytes(text.begin(), text.end())}));
  slt = checked(archive);
  // Writing one file two levels down must also produce an entry for each folder above it, although
  // no Mkdir was sent for them.
  for (auto p : {"Path = docs\n", "Path = docs/notes\n", "Path = docs/notes/readme.txt\n"})
    EXPECT_NE(slt.find(p), std::string::npos) << p << slt;
  EXPECT_EQ(extract_with_7zz(archive, "docs/notes/readme.txt", ""), text);
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})), (std::vector<std::string>{"docs/", "new/"}));
}

TEST(SevenWrite, EditsKeepOtherMembersAndTheMode) {
  Solid t;
  ::chmod(t.archive.c_str(), 0640);
  auto s = sevenwell::seven_open(t.archive.string());
  EXPECT_OK(call(s, pp::op::Write{"/b.txt", pp::Bytes{'n', 'e', 'w'}}));
  EXPECT_OK(call(s, pp::op::Rename{"/a", "/z"}));
  EXPECT_OK(call(s, pp::op::Mkdir{"/m"}));
  // The two refusals stand between successful edits on purpose: a refused request must leave the
  // state ready for the next one.
  EXPECT_EQ(message_of(call(s, pp::op::Rename{"/z", "/z/q"})),
            "cannot rename a directory into itself");
  EXPECT_EQ(message_of(call(s, pp::op::Remove{"/z", false})),
            "directory not empty (use recursive remove)");
  EXPECT_OK(call(s, pp::op::Remove{"/z/two.bin", false}));
  std::string slt = checked(t.archive);
  // The mode set before the edits, 0640, differs from the 0600 a new archive gets. A rewrite that
  // fell back to the mode for new files would show up here.
  EXPECT_EQ(fs::status(t.archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // This file was in the renamed directory and shared a block with the member that was removed, so
  // it shows that its data came through every rewrite unchanged.
  EXPECT_EQ(extract_with_7zz(t.archive, "z/one.txt", ""), t.files["a/one.txt"]);
  EXPECT_EQ(extract_with_7zz(t.archive, "b.txt", ""), "new");
  EXPECT_EQ(slt.find("two.bin"), std::string::npos);
  EXPECT_NE(slt.find("Path = e\n"), std::string::npos);
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
            (std::vector<std::string>{"b.txt", "e", "m/", "z/"}));
  // The written file kept its place before the others in the order of entries.
  EXPECT_LT(slt.find("Path = b.txt"), slt.find("Path = e\n"));
}

TEST(SevenWrite, RequestsChangeTheIndexAsTheyShould) {
  Solid t;
  auto s = sevenwell::seven_open(t.archive.string());
  struct Refusal {
    pp::Op op;
    pp::ErrorCode code;
    const char* message;
  };
  // These run in order against one state. That works because none of them may change anything, so
  // each sees the same index as the one before.
  const Refusal refusals[] = {
      {pp::op::Mkdir{"/a"}, pp::ErrorCode::AlreadyExists, "already exists: /a"},
      {pp::op::Mkdir{"/b.txt"}, pp::ErrorCode::AlreadyExists, "already exists: /b.txt"},
      {pp::op::Rename{"/nope", "/x"}, pp::ErrorCode::NotFound, "no such path: /nope"},
      {pp::op::Rename{"/b.txt", "/a"}, pp::ErrorCode::AlreadyExists, "already exists: /a"},
      {pp::op::Remove{"/nope", true}, pp::ErrorCode::NotFound, "no such path: /nope"},
      {pp::op::Write{"/a", pp::Bytes{'x'}}, pp::ErrorCode::AlreadyExists, "is a directory: /a"},
      {pp::op::Trash{"/b.txt"}, pp::ErrorCode::Unsupported, "trash not supported"},
      {pp::op::WriteChunk{"/b.txt", 0, pp::Bytes{'x'}}, pp::ErrorCode::Unsupported,
       "write_chunk not supported"},
  };
  // The whole file is compared byte for byte with this copy after the loop. Even a rewrite that
  // left the contents the same would probably alter some bytes, so a refusal has to come before
  // any writing.
  const std::string before = read_file(t.archive);
  for (const auto& r : refusals) {
    auto reply = call(s, r.op);
    auto* e = std::get_if<pp::reply::Error>(&reply);
    ASSERT_TRUE(e) << r.message;
    EXPECT_EQ(e->code, r.code) << r.message;
    EXPECT_EQ(e->message, r.message);
  }
  EXPECT_EQ(read_file(t.archive), before);

  // A name that only starts like the directory is not inside it.
  EXPECT_OK(call(s, pp::op::Rename{"/a", "/ab"}));
  // Both files must have moved with the directory, which shows that the rename covers everything
  // below it and not only its own entry.
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/ab"})),
            (std::vector<std::string>{"one.txt", "two.bin"}));
  // An implicit directory is taken.
  EXPECT_OK(call(s, pp::op::Write{"/imp/f", pp::Bytes{'f'}}));
  EXPECT_EQ(message_of(call(s, pp::op::Rename{"/b.txt", "/imp"})), "already exists: /imp");
  // Removing the only file of a directory leaves the directory, written as an entry.
  EXPECT_OK(call(s, pp::op::Remove{"/imp/f", false}));
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/imp"})), std::vector<std::string>{});
  // A directory holding only a directory is not empty.
  EXPECT_OK(call(s, pp::op::Mkdir{"/imp/sub"}));
  EXPECT_EQ(message_of(call(s, pp::op::Remove{"/imp", false})),
            "directory not empty (use recursive remove)");
  // An empty write goes after every entry with data.
  EXPECT_OK(call(s, pp::op::Write{"/zero", {}}));
  // The directory emptied earlier must show up here with a modification time of its own, because
  // no file name is left to imply that it exists.
  std::string slt = checked(t.archive);
  EXPECT_NE(slt.find("Path = imp\nSize = 0\nPacked Size = 0\nModified = "), std::string::npos)
      << slt;
  EXPECT_LT(slt.find("Path = ab/two.bin"), slt.find("Path = zero\n"));
  EXPECT_LT(slt.find("Path = b.txt"), slt.find("Path = zero\n"));
  EXPECT_EQ(extract_with_7zz(t.archive, "ab/one.txt", ""), t.files["a/one.txt"]);
  // With the recursive flag the same directory goes together with its subfolder, where the request
  // without it was refused.
  EXPECT_OK(call(s, pp::op::Remove{"/imp", true}));
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
            (std::vector<std::string>{"ab/", "b.txt", "e", "zero"}));
}

TEST(SevenWrite, RenamedEntriesKeepDataAndTimes) {
  Solid t;
  auto s = sevenwell::seven_open(t.archive.string());
  // The state is captured by reference, so each use answers from the index as it is at that
  // moment, before or after the rename. A reply that is not an entry makes std::get throw, which
  // fails the test.
  auto mtime = [&](const std::string& p) {
    return std::get<pp::reply::Entry>(call(s, pp::op::Stat{p})).entry.mtime;
  };
  auto one = mtime("/a/one.txt");
  // Without this check, two missing times would compare as equal and the test would pass without
  // proving anything.
  ASSERT_TRUE(one.has_value());
  // The new parent /q does not exist yet, so the rename must work without a Mkdir first.
  EXPECT_OK(call(s, pp::op::Rename{"/a", "/q/r"}));
  EXPECT_EQ(mtime("/q/r/one.txt"), one);
  EXPECT_EQ(extract_with_7zz(t.archive, "q/r/two.bin", ""), t.files["a/two.bin"]);
  // The text has no newline at its end, so it matches the old directory and everything that was
  // under it.
  EXPECT_EQ(count_of(checked(t.archive), "Path = a"), 0);
}

TEST(SevenWrite, StoredArchivesStayStored) {
  struct Case {
    const char* args;
    const char* method;  // of the rewritten archive
  };
  // Copy is kept only for a plain archive that used it. An LZMA archive is rewritten as LZMA2, and
  // so is a Copy archive with a password. The newline after Copy makes sure that no second method
  // follows it, and the colon after LZMA2 comes before the method's parameters.
  for (auto c : {Case{"-m0=Copy", "Method = Copy\n"}, Case{"-m0=LZMA -ms=on", "Method = LZMA2:"},
                 Case{"-m0=Copy -psecret", "Method = LZMA2:"}}) {
    SCOPED_TRACE(c.args);
    Solid t(c.args);
    auto s = sevenwell::seven_open(t.archive.string());
    // An encrypted archive has to be unlocked before it can be changed, because the rewrite must
    // read the old members. The plain cases skip this step.
    if (s.encrypted) EXPECT_OK(call(s, pp::op::Unlock{"secret"}));
    EXPECT_OK(call(s, pp::op::Write{"/new.txt", pp::Bytes(100, 'n')}));
    std::string slt = checked(t.archive, s.encrypted ? "secret" : "");
    EXPECT_NE(slt.find(c.method), std::string::npos) << slt;
  }
}

// A rewrite keeps the form of encryption it finds. The three parts cover an encrypted header,
// encrypted contents with readable names, and a plain archive that is given a password later.
TEST(SevenWrite, EncryptionFollowsTheArchive) {
  {
    SCOPED_TRACE("encrypted header stays encrypted");
    Solid t("-ms=on -psecret -mhe=on");
    auto s = sevenwell::seven_open(t.archive.string());
    EXPECT_OK(call(s, pp::op::Unlock{"secret"}));
    EXPECT_OK(call(s, pp::op::Mkdir{"/m"}));
    checked(t.archive, "secret");
    int st = 0;
    // Listing without the right password must fail, which shows that the names are still hidden
    // after the rewrite and not only the contents.
    run("7zz l -p- " + quote(t.archive) + " >/dev/null 2>&1", &st);
    EXPECT_NE(st, 0);
    EXPECT_EQ(extract_with_7zz(t.archive, "a/one.txt", "secret"), t.files["a/one.txt"]);
    // The state goes on answering after its own rewrite of an encrypted archive, with no second
    // Unlock.
    EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
              (std::vector<std::string>{"a/", "b.txt", "e", "m/"}));
  }
  {
    SCOPED_TRACE("contents encrypted, names readable");
    Solid t("-ms=on -psecret");
    auto s = sevenwell::seven_open(t.archive.string());
    EXPECT_OK(call(s, pp::op::Unlock{"secret"}));
    EXPECT_OK(call(s, pp::op::Remove{"/b.txt", false}));
    std::string slt = checked(t.archive, "secret");
    EXPECT_NE(slt.find("7zAES"), std::string::npos);
    // The name can be read without the password, so the rewrite did not start to encrypt a header
    // that had been plain.
    EXPECT_NE(run("7zz l -p- " + quote(t.archive) + " 2>&1").find("a/one.txt"), std::string::npos);
  }
  {
    SCOPED_TRACE("a password given to a plain archive encrypts its contents from then on");
    Solid t;
    auto s = sevenwell::seven_open(t.archive.string());
    // A plain archive has nothing to check a password against, so it is accepted and kept for the
    // next rewrite. The file itself has not changed yet, and the locked flag is still false until
    // Mkdir writes it again.
    EXPECT_OK(call(s, pp::op::Unlock{"later"}));
    EXPECT_FALSE(std::get<pp::reply::Caps>(call(s, pp::op::Caps{})).caps.locked);
    EXPECT_OK(call(s, pp::op::Mkdir{"/m"}));
    std::string slt = checked(t.archive, "later");
    EXPECT_NE(slt.find("7zAES"), std::string::npos) << slt;
    // The names stay readable: only a header that was encrypted is encrypted again.
    EXPECT_NE(run("7zz l -p- " + quote(t.archive) + " 2>&1").find("a/one.txt"), std::string::npos);
    // Members that were there before the password are readable with it, since the rewrite covers
    // the whole archive and not only what was added.
    EXPECT_EQ(extract_with_7zz(t.archive, "a/one.txt", "later"), t.files["a/one.txt"]);
    EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
              (std::vector<std::string>{"a/", "b.txt", "e", "m/"}));
  }
}

TEST(SevenWrite, FailedRewriteRollsTheIndexBack) {
  // With Copy the data passes through as it is, so a changed byte is noticed by its checksum and
  // not by a decoder that fails earlier.
  Solid t("-m0=Copy");
  auto s = sevenwell::seven_open(t.archive.string());
  std::string bytes = read_file(t.archive);
  bytes[32 + 500] = static_cast<char>(bytes[32 + 500] ^ 1);  // breaks a member's checksum
  write_file(t.archive, bytes);
  // Making a directory touches no member, but the rewrite copies all of them and so meets the
  // damaged one. The error then comes from the rewrite, as its prefix shows.
  auto r = call(s, pp::op::Mkdir{"/m"});
  EXPECT_TRUE(message_of(r).starts_with("rewrite: ")) << message_of(r);
  // The new directory was in the index while the rewrite ran and has to be gone again. Otherwise
  // listings would show something that the file does not contain.
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
            (std::vector<std::string>{"a/", "b.txt", "e"}));
  EXPECT_EQ(read_file(t.archive), bytes);
  int temps = 0;
  // Each comparison adds 0 or 1, so the sum is the number of names that start with a dot.
  for (const auto& e : fs::directory_iterator(t.dir.path()))
    temps += e.path().filename().string().starts_with(".");  // any hidden temporary
  EXPECT_EQ(temps, 0);
}

TEST(SevenWrite, EntriesTheIndexHidesAreCarriedOver) {
  TempDir dir;
  fs::path archive = archive_with_duplicate_names(dir.path());
  auto s = sevenwell::seven_open(archive.string());
  EXPECT_OK(call(s, pp::op::Mkdir{"/m"}));
  // Requests see a single x, but the file still holds both. A rewrite made only from what the
  // index shows would have dropped one without notice.
  EXPECT_EQ(count_of(checked(archive), "Path = x\n"), 2);
  EXPECT_EQ(std::get<pp::reply::Entry>(call(s, pp::op::Stat{"/x"})).entry.size, 8u);
  // The hidden entry goes where the shown one goes: it never comes back into view.
  EXPECT_OK(call(s, pp::op::Rename{"/x", "/d/y"}));
  std::string slt = checked(archive);
  EXPECT_EQ(count_of(slt, "Path = x\n"), 0) << slt;
  EXPECT_EQ(count_of(slt, "Path = d/y\n"), 2) << slt;
  // After the rename the entry in view must still be the 8-byte one, so the order that decides
  // which of the two is shown has been kept.
  EXPECT_EQ(std::get<pp::reply::Entry>(call(s, pp::op::Stat{"/d/y"})).entry.size, 8u);
  EXPECT_OK(call(s, pp::op::Remove{"/d", true}));
  slt = checked(archive);
  // Matching only the start of the path covers the directory d as well as both entries that were
  // renamed into it.
  EXPECT_EQ(count_of(slt, "Path = d"), 0) << slt;
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})), std::vector<std::string>{"m/"});
}

TEST(SevenWrite, UploadAndAddLocal) {
  Solid t;
  auto s = sevenwell::seven_open(t.archive.string());
  fs::path local = t.dir.path() / "local";
  std::string big = random_bytes(3'000'000, 8);
  write_file(local / "up.bin", big);
  // The third value is an offset to resume from. Anything but 0 is refused, because an upload
  // always stores the member as a whole.
  EXPECT_EQ(message_of(call(s, pp::op::Upload{(local / "up.bin").string(), "/up.bin", 1, 0})),
            "packer upload cannot resume at an offset");
  EXPECT_OK(call(s, pp::op::Upload{(local / "up.bin").string(), "/up.bin", 0, 0}));
  EXPECT_TRUE(extract_with_7zz(t.archive, "up.bin", "") == big);
  // An upload reads through a link to a file; a FIFO is refused rather than waited on.
  fs::create_symlink(local / "up.bin", local / "link");
  EXPECT_OK(call(s, pp::op::Upload{(local / "link").string(), "/link.bin", 0, 0}));
  EXPECT_TRUE(extract_with_7zz(t.archive, "link.bin", "") == big);
  // Opening a FIFO for reading normally blocks until something opens it for writing, and here
  // nothing ever does. Without the refusal, the test would hang.
  ASSERT_EQ(::mkfifo((local / "fifo").c_str(), 0600), 0);
  auto fifo = call(s, pp::op::Upload{(local / "fifo").string(), "/fifo", 0, 0});
  ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(fifo));
  EXPECT_EQ(std::get<pp::reply::Error>(fifo).code, pp::ErrorCode::Other);
  // The message is just the system's text for EINVAL, with no path or prefix.
  EXPECT_EQ(std::get<pp::reply::Error>(fifo).message, std::strerror(EINVAL));
  EXPECT_OK(call(s, pp::op::Remove{"/link.bin", false}));
  fs::remove(local / "link");
  fs::remove(local / "fifo");

  write_file(local / "tree/b.txt", "replaced\n");
  write_file(local / "tree/sub/c.txt", "sea\n");
  write_file(local / "tree/empty", "");
  // The contents of the local folder are merged into the existing directory a. The new files join
  // it, while a/one.txt and the uploaded file outside it stay as they were.
  EXPECT_OK(call(s, pp::op::AddLocal{false, {{(local / "tree").string(), "a"}}}));
  std::string slt = checked(t.archive);
  EXPECT_EQ(extract_with_7zz(t.archive, "a/b.txt", ""), "replaced\n");
  EXPECT_EQ(extract_with_7zz(t.archive, "a/sub/c.txt", ""), "sea\n");
  EXPECT_EQ(extract_with_7zz(t.archive, "a/one.txt", ""), t.files["a/one.txt"]);
  EXPECT_TRUE(extract_with_7zz(t.archive, "up.bin", "") == big);
  // A name that climbs out of the archive is refused. Only the fact of an error is checked, not
  // its text.
  EXPECT_NE(message_of(call(s, pp::op::AddLocal{false, {{(local / "tree").string(), "../x"}}})),
            "");
}

TEST(SevenWrite, PackLevelsPasswordsAndNames) {
  TempDir dir;
  write_file(dir.path() / "src/d/empty", "");
  write_file(dir.path() / "src/d/text.txt", text_bytes(100'000, 3));
  write_file(dir.path() / "src/f.bin", random_bytes(20'000, 4));
  struct Case {
    std::uint32_t level;
    const char* password;
    bool names;
    const char* method;
  };
  // Level 0 stores the data, and the higher levels tried here use LZMA2. A password adds 7zAES
  // after the method. The third case asks for hidden names without a password, which has no
  // effect: the archive must open as a plain one.
  for (auto c : {Case{0, "", false, "Copy"}, Case{1, "", false, "LZMA2:"},
                 Case{3, "", true, "LZMA2:"}, Case{7, "", false, "LZMA2:"},
                 Case{0, "pw", false, "Copy 7zAES"}, Case{2, "pw", true, "LZMA2:"}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.level, c.password, c.names));
    // The name is built from the case, so no two cases share a target, which matters because
    // packing refuses a file that already exists. The flag prints as a word, so the first case
    // gives p0false.7z.
    fs::path target = dir.path() / fmt::format("p{}{}{}.7z", c.level, c.password, c.names);
    pp::op::Pack op;
    op.level = c.level;
    op.password = c.password;
    op.encrypt_names = c.names;
    op.target = target.string();
    // The slashes around the name are dropped, so the folder is stored as d and the listing below
    // asks for /d.
    op.entries = {{(dir.path() / "src/d").string(), "/d/"},
                  {(dir.path() / "src/f.bin").string(), "f.bin"}};
    EXPECT_OK(sevenwell::pack_archive(op, {}));
    std::string slt = checked(target, c.password);
    EXPECT_NE(slt.find(std::string("Method = ") + c.method), std::string::npos) << slt;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Empty files come last.
    EXPECT_LT(slt.find("Path = f.bin"), slt.find("Path = d/empty"));
    auto s = sevenwell::seven_open(target.string());
    // Only a password together with hidden names encrypts the header. In that case alone, the
    // index is still empty after opening and fills once the password is given.
    bool header_locked = *c.password && c.names;
    EXPECT_EQ(s.index.empty(), header_locked);
    EXPECT_EQ(std::get<pp::reply::Caps>(call(s, pp::op::Caps{})).caps.locked, *c.password != 0);
    if (*c.password) EXPECT_OK(call(s, pp::op::Unlock{c.password}));
    EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/d"})),
              (std::vector<std::string>{"empty", "text.txt"}));
  }
  pp::op::Pack again;
  again.target = (dir.path() / "p00.7z").string();
  // The first case above already wrote a file with this name, so packing must refuse to replace
  // it.
  again.target = (dir.path() / "p0false.7z").string();
  again.entries = {{(dir.path() / "src").string(), "s"}};
  EXPECT_EQ(message_of(sevenwell::pack_archive(again, {})),
            "archive already exists: " + again.target);
  // The requests that follow name a target that does not exist, so the refusal can only come from
  // their entries. The last check makes sure that none of them left a file there.
  again.target = (dir.path() / "fresh.7z").string();
  again.entries.clear();
  EXPECT_EQ(message_of(sevenwell::pack_archive(again, {})), "nothing to pack");
  // Once the slashes are dropped, nothing is left to name the entry.
  again.entries = {{(dir.path() / "src").string(), "///"}};
  EXPECT_EQ(message_of(sevenwell::pack_archive(again, {})), "pack entry has an empty archive name");
  again.entries = {{(dir.path() / "src").string(), "a/../../b"}};
  EXPECT_NE(message_of(sevenwell::pack_archive(again, {})), "");
  // The entries are valid this time, and the missing target folder is what has to cause the error.
  again.target = (dir.path() / "no/such/dir/x.7z").string();
  again.entries = {{(dir.path() / "src").string(), "s"}};
  EXPECT_NE(message_of(sevenwell::pack_archive(again, {})), "");
  EXPECT_FALSE(fs::exists(dir.path() / "fresh.7z"));
}

}  // namespace

// An archive reached through symbolic links: the file they name is rewritten in its own
// folder, and every link stays a link.
TEST(SevenWrite, ChangesThroughASymbolicLinkReplaceTheFileItNames) {
  Solid t;
  fs::create_directories(t.dir.path() / "links");
  const fs::path first = t.dir.path() / "links/first.7z";
  const fs::path second = t.dir.path() / "links/second.7z";
  // A relative link is resolved from the folder that holds it, so ../s.7z leads from links up to
  // the archive. Resolving it from the working directory would miss the file.
  fs::create_symlink("../s.7z", first);
  fs::create_symlink("first.7z", second);  // a chain of two links
  auto s = sevenwell::seven_open(second.string());
  // Two changes are made in a row through the same state, so the second also has to find the real
  // file after the first has replaced it.
  EXPECT_OK(call(s, pp::op::Write{"/b.txt", pp::Bytes{'v', '2'}}));
  EXPECT_OK(call(s, pp::op::Mkdir{"/made"}));
  EXPECT_TRUE(fs::is_symlink(second));
  EXPECT_TRUE(fs::is_symlink(first));
  EXPECT_EQ(fs::read_symlink(first), "../s.7z");
  // symlink_status does not follow links, so this shows that the archive itself is a regular file
  // and has not become a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.archive)));
  checked(t.archive);
  EXPECT_EQ(extract_with_7zz(t.archive, "b.txt", ""), "v2");
  EXPECT_EQ(extract_with_7zz(t.archive, "a/one.txt", ""), t.files["a/one.txt"]);
  // No temporary file is left in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir.path() / "links"), {}), 2);
  // The new file is put together in the folder of the real archive, so leftovers are looked for
  // here as well as beside the links.
  for (const auto& e : fs::directory_iterator(t.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  // The index must show both changes, in step with the file that 7zz has just read by its real
  // path.
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
            (std::vector<std::string>{"a/", "b.txt", "e", "made/"}));
}
