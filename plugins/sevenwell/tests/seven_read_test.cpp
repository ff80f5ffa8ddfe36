// The plugin's start-up, encryption and reading requests on archives made by 7zz.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <plugin_protocol/store_path.hpp>

#include "seven_state.hpp"
#include "sevenz/writer.hpp"
#include "sevenz_test_util.hpp"

using namespace sevenz_test;
namespace pp = plugin_protocol;

namespace {

// The state goes in by reference, so what one request changes, such as an accepted password or an
// open stream, still holds for the next call on the same state.
pp::Reply call(sevenwell::SevenState& s, pp::Op op) {
  return sevenwell::seven_handle(s, 1, op, pp::ProgressSink{});
}

// The pointer leads into the reply and is null for any other kind of reply. Used on a temporary,
// it lasts only to the end of that statement, so tests that look at a reply more than once keep it
// in a variable first.
const pp::reply::Error* error_of(const pp::Reply& r) {
  return std::get_if<pp::reply::Error>(&r);
}

// A reply of another kind is recorded as a failure and gives an empty string. The stream loop
// further down relies on this: it stops on an empty chunk, so an error ends it instead of
// repeating forever.
std::string bytes_of(const pp::Reply& r) {
  auto* b = std::get_if<pp::reply::Bytes>(&r);
  if (!b) {
    ADD_FAILURE() << "not bytes: " << (error_of(r) ? error_of(r)->message : "?");
    return {};
  }
  return std::string(b->data.begin(), b->data.end());
}

// Directories get a trailing slash so that one comparison checks both names and kinds. Any reply
// without entries gives an empty list, the same as an empty folder.
std::vector<std::string> names_of(const pp::Reply& r) {
  std::vector<std::string> out;
  if (auto* e = std::get_if<pp::reply::Entries>(&r))
    for (const auto& x : e->entries)
      out.push_back(x.name + (x.is_dir ? "/" : ""));
  return out;
}

// 7zz runs inside the tree, so members get names relative to it. The arguments are put into the
// shell command unquoted, which lets one string carry several switches.
fs::path make_archive(const fs::path& dir, const std::string& name, const std::string& args) {
  fs::path out = dir / name;
  run("cd " + quote(dir / "tree") + " && 7zz a -bd -y " + args + " " + quote(out) +
      " . >/dev/null 2>&1");
  return out;
}

// Four files in three directories, with sizes that the totals test adds up. The text is built
// before the constructor body runs, because members are initialised first, and it is kept to
// compare with what comes out of the archive.
struct Tree {
  TempDir dir;
  std::string big = text_bytes(200'000, 7);
  Tree() {
    write_file(dir.path() / "tree/b.txt", "bee\n");
    write_file(dir.path() / "tree/A/x", big);
    write_file(dir.path() / "tree/docs/notes/readme.txt", random_bytes(9'000, 5));
    write_file(dir.path() / "tree/empty", "");
  }
};

// Opening never fails by itself here. A path with no file behaves as an empty, unlocked archive,
// and a file that is not a 7z keeps its error until a listing asks for it.
TEST(SevenRead, StartUpOnMissingAndForeignFiles) {
  TempDir dir;
  auto missing = sevenwell::seven_open((dir.path() / "new.7z").string());
  EXPECT_TRUE(names_of(call(missing, pp::op::ListDir{"/"})).empty());
  EXPECT_FALSE(std::get<pp::reply::Caps>(call(missing, pp::op::Caps{})).caps.locked);

  write_file(dir.path() / "junk.7z", "this is not an archive at all, just some text");
  auto junk = sevenwell::seven_open((dir.path() / "junk.7z").string());
  auto r = call(junk, pp::op::ListDir{"/"});
  ASSERT_TRUE(error_of(r));
  EXPECT_EQ(error_of(r)->code, pp::ErrorCode::Other);
  EXPECT_TRUE(error_of(r)->message.starts_with("open archive: "));
  // Caps is answered even for the file that could not be opened, so what the plugin can do does
  // not depend on the state of the archive.
  auto caps = std::get<pp::reply::Caps>(call(junk, pp::op::Caps{})).caps;
  EXPECT_TRUE(caps.writable && caps.mkdir && caps.read_stream && caps.local_transfer &&
              caps.stat_tree && caps.add_local);
  EXPECT_FALSE(caps.trash || caps.set_perms || caps.write_chunk || caps.random_read);
}

TEST(SevenRead, ListingStatAndTotals) {
  Tree t;
  auto s = sevenwell::seven_open(make_archive(t.dir.path(), "a.7z", "-ms=on").string());
  // Entries are expected in order of name, with directories among the files rather than ahead of
  // them.
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
            (std::vector<std::string>{"A/", "b.txt", "docs/", "empty"}));
  EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/docs/notes"})),
            std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(error_of(call(s, pp::op::ListDir{"/b.txt"}))->code, pp::ErrorCode::WrongType);
  auto root = std::get<pp::reply::Entry>(call(s, pp::op::Stat{"/"})).entry;
  EXPECT_TRUE(root.is_dir);
  auto file = std::get<pp::reply::Entry>(call(s, pp::op::Stat{"/A/x"})).entry;
  EXPECT_EQ(file.size, t.big.size());
  EXPECT_EQ(file.mode, 0644u);
  EXPECT_TRUE(file.mtime.has_value());
  // The path has no leading slash, and the message repeats it just as it was given.
  auto missing = call(s, pp::op::Stat{"nope"});
  EXPECT_EQ(error_of(missing)->message, "stat: not found: nope");
  // Only files count: A, docs and docs/notes add nothing, while the empty file counts as one of
  // the four. The bytes are 4 for b.txt, plus the large text, plus 9,000 for readme.txt.
  auto all = std::get<pp::reply::TreeStats>(call(s, pp::op::StatTree{"/"}));
  EXPECT_EQ(all.file_count, 4u);
  EXPECT_EQ(all.total_bytes, 4 + t.big.size() + 9'000);
  EXPECT_EQ(std::get<pp::reply::TreeStats>(call(s, pp::op::StatTree{"/docs"})).file_count, 1u);
}

TEST(SevenRead, ReadsRangesStreamsAndDownloads) {
  Tree t;
  fs::path archive = make_archive(t.dir.path(), "a.7z", "-ms=on");
  auto s = sevenwell::seven_open(archive.string());
  // What 7zz extracts serves as an independent reference. If it differed from the source text, the
  // comparisons below would mean nothing, hence the assertion.
  std::string x = extract_with_7zz(archive, "A/x", "");
  ASSERT_EQ(x, t.big);
  EXPECT_EQ(bytes_of(call(s, pp::op::Read{"/A/x", x.size()})), x);
  // A cap one byte below the size must give an error that names both numbers, not a shortened
  // result. The read just before shows that a cap equal to the size is enough.
  auto capped = call(s, pp::op::Read{"/A/x", x.size() - 1});
  EXPECT_EQ(error_of(capped)->message,
            fmt::format("{} bytes exceeds cap {}", x.size(), x.size() - 1));
  EXPECT_EQ(bytes_of(call(s, pp::op::Read{"/empty", 0})), "");
  EXPECT_EQ(error_of(call(s, pp::op::Read{"/A", 100}))->code, pp::ErrorCode::WrongType);

  struct Range {
    std::uint64_t offset, length;
  };
  // The third range starts 3 bytes before the end and gets just those 3. The fourth starts past
  // the end and gets nothing, without an error. In the last, offset plus length would wrap round
  // to 6 in 64 bits, so an end computed that way would cut the answer short.
  for (auto r : {Range{0, 10}, Range{12'345, 70'000}, Range{x.size() - 3, 100},
                 Range{x.size() + 5, 10}, Range{7, UINT64_MAX}}) {
    // substr shortens a length that runs past the end but throws when the offset lies beyond it,
    // so that case is settled first.
    std::string want = r.offset >= x.size() ? "" : x.substr(r.offset, r.length);
    EXPECT_EQ(bytes_of(call(s, pp::op::ReadRange{"/A/x", r.offset, r.length})), want) << r.offset;
  }

  auto id = std::get<pp::reply::StreamId>(call(s, pp::op::OpenStream{"/A/x"})).id;
  std::string streamed;
  for (;;) {
    auto chunk = bytes_of(call(s, pp::op::ReadStream{id}));
    if (chunk.empty()) break;
    streamed += chunk;
  }
  EXPECT_EQ(streamed, x);
  // The empty chunk that marks the end also retires the stream, so its id is unknown from then on.
  // Closing an id that was never opened still succeeds.
  EXPECT_EQ(error_of(call(s, pp::op::ReadStream{id}))->message,
            fmt::format("unknown stream {}", id));
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(call(s, pp::op::CloseStream{999})));

  fs::path local = t.dir.path() / "out.bin";
  // The window is written at its own offset in the local file. With offset 4096 and length 10, a
  // new file ends up 4,106 bytes long, and the part before the window reads as zeros.
  ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(
      call(s, pp::op::Download{"/A/x", local.string(), 4096, 10})));
  EXPECT_EQ(read_file(local), std::string(4096, '\0') + x.substr(4096, 10));
  fs::path edge = t.dir.path() / "edge.bin";
  // A window that starts exactly at the end of the member is valid and empty. One byte further is
  // an error, and then the local file must not even be created.
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(
      call(s, pp::op::Download{"/A/x", edge.string(), x.size(), 5})));
  auto past = call(s, pp::op::Download{"/A/x", (t.dir.path() / "never").string(), x.size() + 1, 5});
  EXPECT_EQ(error_of(past)->message,
            fmt::format("member ends before window offset {}", x.size() + 1));
  EXPECT_FALSE(fs::exists(t.dir.path() / "never"));
}

// Two members share the name x. The size from Stat and the bytes from Read must belong to the same
// one, here the member holding the 8 bytes of two-two and a newline.
TEST(SevenRead, DuplicateNamesReadTheEntryTheIndexShows) {
  TempDir dir;
  fs::path archive = archive_with_duplicate_names(dir.path());
  auto s = sevenwell::seven_open(archive.string());
  EXPECT_EQ(std::get<pp::reply::Entry>(call(s, pp::op::Stat{"/x"})).entry.size, 8u);
  EXPECT_EQ(bytes_of(call(s, pp::op::Read{"/x", 100})), "two-two\n");
}

// With only the contents encrypted, the names are known before a password is given. With -mhe=on
// the header is encrypted as well, so nothing can be found until Unlock succeeds.
TEST(SevenRead, EncryptedContentsAndHeaders) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header);
    Tree t;
    fs::path archive = make_archive(t.dir.path(), "e.7z",
                                    std::string("-ms=on -psecret") + (header ? " -mhe=on" : ""));
    auto s = sevenwell::seven_open(archive.string());
    EXPECT_TRUE(std::get<pp::reply::Caps>(call(s, pp::op::Caps{})).caps.locked);
    EXPECT_EQ(error_of(call(s, pp::op::ListDir{"/"}))->code, pp::ErrorCode::Locked);
    EXPECT_EQ(error_of(call(s, pp::op::ListDir{"/"}))->message,
              "archive is encrypted — call Op::Unlock with the password first");
    // Stat answers from the index without the lock check; a locked header shows nothing.
    EXPECT_EQ(std::holds_alternative<pp::reply::Entry>(call(s, pp::op::Stat{"/b.txt"})), !header);
    // A wrong password must leave the state fit for another try, since the right one is given next
    // on the same state.
    auto wrong = call(s, pp::op::Unlock{"nope"});
    ASSERT_TRUE(error_of(wrong));
    EXPECT_EQ(error_of(wrong)->code, pp::ErrorCode::WrongPassword);
    EXPECT_EQ(error_of(wrong)->message, "wrong password");
    EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(call(s, pp::op::Unlock{"secret"})));
    // The flag stays set after unlocking: it says that the archive is encrypted, not that a
    // password is still needed. The listing that follows shows that access is open.
    EXPECT_TRUE(std::get<pp::reply::Caps>(call(s, pp::op::Caps{})).caps.locked);
    EXPECT_EQ(names_of(call(s, pp::op::ListDir{"/"})),
              (std::vector<std::string>{"A/", "b.txt", "docs/", "empty"}));
    EXPECT_EQ(bytes_of(call(s, pp::op::Read{"/A/x", UINT64_MAX})),
              extract_with_7zz(archive, "A/x", "secret"));
    // A local file that cannot be written keeps its own error while a password is set.
    auto blocked =
        call(s, pp::op::Download{"/A/x", (t.dir.path() / "no/such/dir/f").string(), 0, 10});
    ASSERT_TRUE(error_of(blocked));
    EXPECT_EQ(error_of(blocked)->code, pp::ErrorCode::Other);
  }
}

TEST(SevenRead, CorruptBlocksGiveTheRightCodes) {
  struct Case {
    const char* args;
    const char* password;
    pp::ErrorCode code;
  };
  // Damage in a plain archive is reported as Other. Under a password the same damage is reported
  // as WrongPassword even though the password was accepted, because bad decrypted data looks the
  // same in both cases.
  for (auto c : {Case{"-m0=Copy", "", pp::ErrorCode::Other},
                 Case{"-m0=LZMA2 -psecret", "secret", pp::ErrorCode::WrongPassword}}) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    write_file(dir.path() / "tree/f.txt", text_bytes(50'000, 9));
    fs::path archive = make_archive(dir.path(), "c.7z", c.args);
    auto s = sevenwell::seven_open(archive.string());
    if (*c.password) {
      ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(call(s, pp::op::Unlock{c.password})));
    }
    // The packed data comes first and the header last, so the index stays valid.
    std::string bytes = read_file(archive);
    // The packed data follows the 32-byte signature header of a 7z file, so this changes a single
    // bit 1,000 bytes into it. The file keeps its length, and the offsets in the header still
    // hold.
    bytes[32 + 1000] = static_cast<char>(bytes[32 + 1000] ^ 0x20);
    write_file(archive, bytes);
    auto r = call(s, pp::op::Read{"/f.txt", UINT64_MAX});
    ASSERT_TRUE(error_of(r));
    EXPECT_EQ(error_of(r)->code, c.code) << error_of(r)->message;
  }
}

// Bytes flipped inside a member's packed data, the headers intact, in a 7z and in a 7z with a
// password as 7zz writes them: the data decodes without complaint and only the CRC tells.
// Every read that reaches the member's end fails and names the member, also when the reader
// stops right at the end (a download, the last window of a copy by windows).
TEST(SevenRead, FlippedDataFailsEveryReadThatReachesTheEnd) {
  for (const char* password : {"", "secret"}) {
    SCOPED_TRACE(password);
    TempDir dir;
    const std::string data = random_bytes(300'000, 11);
    // This member is tiny and f.bin is large, so the bytes changed below fall in f.bin whichever
    // of the two is packed first. Unlock can therefore still succeed and leave the damage for the
    // reads to find.
    write_file(dir.path() / "tree/a.txt", "the member the password is checked on");
    write_file(dir.path() / "tree/f.bin", data);
    fs::path archive =
        make_archive(dir.path(), "d.7z", *password ? std::string("-p") + password : "");
    std::string bytes = read_file(archive);
    for (std::size_t i = 32 + 1000; i < 32 + 1016; ++i)
      bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
    write_file(archive, bytes);
    auto s = sevenwell::seven_open(archive.string());
    if (*password) {
      ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(call(s, pp::op::Unlock{password})));
    }
    const std::string damaged =
        std::string("CRC mismatch in f.bin") + (*password ? " (wrong password?)" : "");
    const auto code = *password ? pp::ErrorCode::WrongPassword : pp::ErrorCode::Other;
    // An assertion that fails in here returns only from the lambda, and the test goes on. The
    // label tells which kind of read went wrong.
    auto expect_damaged = [&](const pp::Reply& r, const char* what) {
      ASSERT_TRUE(error_of(r)) << what;
      EXPECT_EQ(error_of(r)->code, code) << what;
      EXPECT_EQ(error_of(r)->message, damaged) << what;
    };
    expect_damaged(call(s, pp::op::Read{"/f.bin", UINT64_MAX}), "read");
    const fs::path out = dir.path() / "out.bin";
    expect_damaged(call(s, pp::op::Download{"/f.bin", out.string(), 0, data.size()}), "download");
    // Windows in order: every one before the end is answered, the one reaching it fails.
    constexpr std::uint64_t WINDOW = 100'000;
    // The windows start at 0, 100,000 and 200,000. The changed bytes lie in the first, yet the
    // first two are answered, because the checksum covers the whole member and can be judged only
    // when the third reaches its end.
    for (std::uint64_t at = 0; at < data.size(); at += WINDOW) {
      auto r = call(s, pp::op::ReadRange{"/f.bin", at, WINDOW});
      if (at + WINDOW < data.size())
        EXPECT_TRUE(std::holds_alternative<pp::reply::Bytes>(r)) << at;
      else
        expect_damaged(r, "last window");
    }
    auto id = std::get<pp::reply::StreamId>(call(s, pp::op::OpenStream{"/f.bin"})).id;
    pp::Reply r;
    // The loop ends on an error or on an empty chunk. An empty chunk would mean that the damage
    // went unnoticed, and the assertion after the loop catches that.
    do {
      r = call(s, pp::op::ReadStream{id});
    } while (std::holds_alternative<pp::reply::Bytes>(r) &&
             !std::get<pp::reply::Bytes>(r).data.empty());
    ASSERT_TRUE(error_of(r));
    EXPECT_EQ(error_of(r)->message, damaged);  // a stream's failure always travels as code 0
  }
}

// Names that climb out of the tree or start at the root are shown inside the tree; copying
// every listed file out, the way a panel copy does, writes nothing outside the target folder.
TEST(SevenRead, HostileNamesStayInsideTheTree) {
  TempDir dir;
  const fs::path archive = dir.path() / "hostile.7z";
  {
    const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The writer is used directly because packing refuses names that climb out, such as a/../../b,
    // and so could not produce this archive.
    auto w = sevenz::Writer::create(fd, sevenz::WriterOptions{});
    ASSERT_TRUE(w.has_value());
    const std::pair<const char*, const char*> members[] = {
        {"../../escape.txt", "escape"}, {"/abs/x.txt", "absolute"}, {"dir/../../../up.txt", "up"},
        {"./a/./b/../c.txt", "dotted"}, {"..", "only dots"},
    };
    for (const auto& [name, data] : members) {
      const std::string_view bytes(data);
      ASSERT_TRUE((*w)->begin_file(name, std::nullopt, bytes.size()));
      ASSERT_TRUE((*w)->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
      ASSERT_TRUE((*w)->end_file());
    }
    ASSERT_TRUE((*w)->finish());
    ::close(fd);
  }
  auto s = sevenwell::seven_open(archive.string());
  const fs::path target = dir.path() / "target";
  fs::create_directories(target);
  std::vector<std::string> copied;
  // Folders still to be listed wait on this stack, starting with the root. The order of the walk
  // does not matter, since the results are sorted before they are compared.
  std::vector<std::string> pending{"/"};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    auto listing = call(s, pp::op::ListDir{folder});
    ASSERT_TRUE(std::holds_alternative<pp::reply::Entries>(listing)) << folder;
    for (const auto& entry : std::get<pp::reply::Entries>(listing).entries) {
      EXPECT_TRUE(pp::StorePath::valid_name(entry.name)) << "unsafe name " << entry.name;
      const std::string path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
      // The strings are joined on purpose. The path starts with a slash, and joining it with the
      // path operator would drop the target folder and give a location at the root of the file
      // system.
      const fs::path local = target.string() + path;
      if (entry.is_dir) {
        fs::create_directories(local);
        pending.push_back(path);
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<pp::reply::Ok>(
          call(s, pp::op::Download{path, local.string(), 0, 1u << 20})))
          << path;
      copied.push_back(path + "=" + read_file(local));
    }
  }
  std::sort(copied.begin(), copied.end());
  // A .. step removes the folder before it and stops at the root, so dir/../../../up.txt becomes
  // /up.txt and ./a/./b/../c.txt becomes /a/c.txt. The member named only .. leaves no file at all.
  EXPECT_EQ(copied, (std::vector<std::string>{"/a/c.txt=dotted", "/abs/x.txt=absolute",
                                              "/escape.txt=escape", "/up.txt=up"}));
  // Only the archive and the target folder exist beside each other.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
