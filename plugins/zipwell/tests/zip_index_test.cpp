/*
 * Checks how the metadata of a zip archive turns into the tree the plugin shows. The first tests
 * hand single values to the decoders for times, modes and names. The later ones write an archive
 * to a temporary folder, index it with zip_open_index and send requests through call() on the
 * resulting ZipState. That state carries the index, the open error and the hidden names, so the
 * archive must be complete on disk before it is opened.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

TEST(ZipIndex, DosTimeReadAsUtc) {
  struct Case {
    std::uint16_t date, time;
    std::optional<std::uint32_t> extended;
    std::optional<std::int64_t> expected;
  };
  // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below; a
  // time holds hours from bit 11, minutes from bit 5 and half seconds. The second row is 1980 +
  // 44, February 29, 13:45 and 29 * 2 = 58 seconds. The third is the end of 2107, whose Unix time
  // no longer fits in 32 bits.
  const Case cases[] = {
      {0x21, 0, std::nullopt, 315532800},  // 1980-01-01 00:00:00
      {(44u << 9) | (2u << 5) | 29u, (13u << 11) | (45u << 5) | 29u, std::nullopt, 1709214358},
      {(127u << 9) | (12u << 5) | 31u, (23u << 11) | (59u << 5) | 29u, std::nullopt, 4354819198},
      {0x21, 0, 1234567890u, 1234567890},  // extended timestamp wins
  };
  for (const auto& c : cases) {
    ZipIndexEntry entry;
    entry.dos_time = DosTime{c.date, c.time};
    entry.extended_mtime = c.extended;
    EXPECT_EQ(dos_time_to_unix(entry), c.expected) << c.date << " " << c.time;
  }
  // An entry without any time gives no time, not the start of 1980.
  EXPECT_EQ(dos_time_to_unix(ZipIndexEntry{}), std::nullopt);
}

TEST(ZipIndex, ModeFromAttributes) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // Host 3 is Unix and keeps the mode in the upper 16 bits. Host 0 is DOS, where 0x10 marks a
  // folder and 0x01 read-only, which takes the write bits away: 0775 becomes 0555 for 0x11. Host
  // 19 gives a mode only when the upper half holds one.
  const Case cases[] = {
      {3, 0, std::nullopt},
      {3, 0100755u << 16, 0100755},
      {3, 0104755u << 16, 0100755},  // set-user-id dropped
      {3, (040700u << 16) | 0x10, 040700},
      {0, 0x20, 0100664},
      {0, 0x01, 0100444},
      {0, 0x10, 040775},
      {0, 0x11, 040555},
      {19, 0x20, std::nullopt},
      {19, 0100600u << 16, 0100600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_from_attributes(c.host, c.attributes), c.mode)
        << int(c.host) << " " << std::oct << c.attributes;
  }
}

TEST(ZipIndex, NamesDecodeAsUtf8OrCodePage437) {
  // A lone 0x82 is not valid UTF-8, so the name falls back to code page 437, where it is an e with
  // an acute accent. Valid UTF-8, as in the last case, stays as it is.
  EXPECT_EQ(decode_name("caf\x82.txt"), "caf\u00e9.txt");
  EXPECT_EQ(decode_name("\xb0\xdb"), "\u2591\u2588");
  EXPECT_EQ(decode_name("gr\u00fc\u00df.txt"), "gr\u00fc\u00df.txt");
}

TEST(ZipIndex, OddNamesFoldersAndFields) {
  TempDir dir;
  RawZip raw;
  raw.add({.name = "docs/a.txt", .data = "A"});
  raw.add({.name = "docs/sub/b.txt", .data = "BB"});
  // These three names have no component left once dots and slashes are resolved, so they get no
  // place in the tree and end up in state.hidden.
  raw.add({.name = "./", .data = ""});
  raw.add({.name = "/", .data = ""});
  raw.add({.name = "..", .data = "dots"});
  raw.add({.name = "a//b", .data = "1"});
  raw.add({.name = "/a/b", .data = "2"});
  raw.add({.name = "a/./b", .data = "3"});
  // The backslash is part of the name, not a separator; the entry is a folder because of its
  // attribute 0x10.
  raw.add({.name = "win\\", .data = "", .attributes = 0x10});
  raw.add({.name = "caf\x82.txt", .data = "cafe", .host = 0, .attributes = 0x20});
  raw.add({.name = "ro.txt", .data = "r", .host = 0, .attributes = 0x01});
  raw.add({.name = "ext.txt", .data = "e", .extended_mtime = 1600000000u});
  std::string archive = dir / "odd.zip";
  write_file(archive, raw.build("the comment"));

  ZipState state = zip_open_index(archive);
  ASSERT_FALSE(state.open_error) << *state.open_error;
  EXPECT_EQ(state.comment, "the comment");
  EXPECT_EQ(names(list(state, "/")), (std::vector<std::string>{"a/", "caf\u00e9.txt", "docs/",
                                                               "ext.txt", "ro.txt", "win\\/"}));
  EXPECT_EQ(names(list(state, "/docs")), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(read_member(state, "/a/b"), "3");  // the last of three spellings wins
  EXPECT_EQ(read_member(state, "/caf\u00e9.txt"), "cafe");
  EXPECT_EQ(state.hidden.size(), 5u);  // "./", "/", "..", "a//b", "/a/b"

  // The positions follow the sorted listing above: 1 is the code page 437 name, 3 is ext.txt and 4
  // is ro.txt. A listing keeps the file type bits in the mode, while Stat below answers with the
  // permission bits alone.
  auto root = list(state, "/");
  EXPECT_EQ(root[4].mode, 0100444u);
  EXPECT_EQ(root[3].mtime, 1600000000);
  EXPECT_EQ(root[1].mtime, 315532800);
  Reply stat = call(state, op::Stat{"/ro.txt"});
  ASSERT_TRUE(std::holds_alternative<reply::Entry>(stat));
  EXPECT_EQ(std::get<reply::Entry>(stat).entry.mode, 0444u);
  EXPECT_EQ(std::get<reply::Caps>(call(state, op::Caps{})).caps.to_bits(), 0b11110001001u);
}

// Names that climb out of the tree, start at the root or hide text behind a NUL byte are
// shown inside the tree; copying every listed file out, the way a panel copy does, writes
// nothing outside the target folder.
TEST(ZipIndex, HostileNamesStayInsideTheTree) {
  TempDir dir;
  RawZip raw;
  raw.add({.name = "../../escape.txt", .data = "escape"});
  raw.add({.name = "/abs/x.txt", .data = "absolute"});
  raw.add({.name = "dir/../../../up.txt", .data = "up"});
  // The explicit length 19 keeps the NUL byte and what follows it; without it the string would end
  // after "safe".
  raw.add({.name = std::string("safe\0/../../nul.txt", 19), .data = "nul"});
  raw.add({.name = "..\\..\\back.txt", .data = "backslashes"});
  std::string archive = dir / "hostile.zip";
  write_file(archive, raw.build());
  ZipState state = zip_open_index(archive);
  ASSERT_FALSE(state.open_error) << *state.open_error;

  fs::create_directories(dir.path() / "target");
  std::vector<std::string> copied;
  std::vector<std::string> pending{"/"};
  while (!pending.empty()) {
    std::string folder = pending.back();
    pending.pop_back();
    for (const auto& entry : list(state, folder)) {
      EXPECT_TRUE(!entry.name.empty() && entry.name != "." && entry.name != ".." &&
                  entry.name.find('/') == std::string::npos &&
                  entry.name.find('\0') == std::string::npos)
          << "unsafe name " << entry.name;
      std::string path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
      // Joined as plain strings because path starts with a slash: the / operator of fs::path would
      // drop the target folder and take the absolute path instead.
      std::string local = (dir.path() / "target").string() + path;
      if (entry.is_dir) {
        // The folder is made before it is queued, so its files find their parent when they are
        // downloaded.
        fs::create_directories(local);
        pending.push_back(path);
        continue;
      }
      expect_ok(call(state, op::Download{path, local, 0, 1u << 20}));
      copied.push_back(path + "=" + read_file(local));
    }
  }
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied,
            (std::vector<std::string>{"/..\\..\\back.txt=backslashes", "/abs/x.txt=absolute",
                                      "/escape.txt=escape", "/nul.txt=nul", "/up.txt=up"}));
  // Only the archive and the target folder exist beside each other.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // Five files and the folder abs.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path() / "target"),
                          fs::recursive_directory_iterator()),
            6);
}

TEST(ZipIndex, MissingAndBrokenArchives) {
  TempDir dir;
  // An archive that does not exist yet opens as an empty, unlocked one, without an error.
  ZipState missing = zip_open_index(dir / "new.zip");
  EXPECT_FALSE(missing.open_error);
  EXPECT_TRUE(list(missing, "/").empty());
  EXPECT_FALSE(std::get<reply::Caps>(call(missing, op::Caps{})).caps.locked);

  write_file(dir / "junk.zip", std::string(4096, 'x'));
  ZipState junk = zip_open_index(dir / "junk.zip");
  // A file that is no zip still answers Caps; the open error comes back from the listing.
  EXPECT_TRUE(std::holds_alternative<reply::Caps>(call(junk, op::Caps{})));
  Reply listed = call(junk, op::ListDir{"/"});
  ASSERT_NE(as_error(listed), nullptr);
  EXPECT_EQ(as_error(listed)->code, ErrorCode::Other);
  EXPECT_TRUE(as_error(listed)->message.starts_with("read zip: ")) << as_error(listed)->message;
}

}  // namespace
}  // namespace zipwell::test
