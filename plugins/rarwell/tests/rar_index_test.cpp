/*
 * Builds member indexes from fixture archives, altered copies and archives written on the spot,
 * and checks names, sizes, flags, folders and error texts. On the fixtures the name lists are held
 * against what bsdtar prints, so both sides pass through the same path form. An index that failed
 * to load carries a text in load_error, and that is tested before the text is read.
 */
#include "rar_index.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "rar5_writer.hpp"
#include "rar_fixtures.hpp"
#include "rar_names.hpp"

namespace rarwell {
namespace {

using test::fixture;
using test::TempDir;

// Member paths as bsdtar lists them, normalised.
std::set<std::string> bsdtar_listing(const std::string& archive) {
  std::set<std::string> names;
  // The UTF-8 locale lets bsdtar print non-ASCII names as they are. If the command cannot be
  // started the set stays empty, so the comparison fails for an archive with members.
  const std::string cmd = "LC_ALL=C.UTF-8 bsdtar -tf '" + archive + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Without this step "./x" from one side and "/x" from the other would count as different
    // members.
    names.insert(normalize_member_name(s));
  }
  if (p) pclose(p);
  return names;
}

TEST(RarIndex, ListingsMatchBsdtar) {
  RAR_FIXTURES_PRESENT();
  for (const char* name : {"rar.rar", "rar_unicode.rar", "rar4_encrypted.rar", "rar5_encrypted.rar",
                           "rar5_multiple_files.rar", "rar5_solid.rar", "rar5_symlink.rar",
                           "rar5_unicode.rar", "rar_ppmd_lzss_conversion.rar"}) {
    const RarIndex index = build_index(fixture(name));
    // The streamed message is evaluated only when the expectation fails, that is when load_error
    // holds a text, so the dereference is valid.
    EXPECT_FALSE(index.load_error) << name << ": " << *index.load_error;
    std::set<std::string> ours;
    for (const auto& [path, entry] : index.entries)
      ours.insert(path);
    EXPECT_EQ(ours, bsdtar_listing(fixture(name))) << name;
  }
}

TEST(RarIndex, SizesFoldersAndFlags) {
  RAR_FIXTURES_PRESENT();
  const RarIndex plain = build_index(fixture("rar.rar"));
  EXPECT_EQ(plain.dirs, (std::set<std::string>{"/", "/testdir", "/testemptydir"}));
  EXPECT_EQ(plain.entries.at("/testdir/test.txt").size, 20u);
  EXPECT_TRUE(plain.entries.at("/testlink").is_link);

  // Folders without a header of their own come from the member paths.
  const RarIndex unicode = build_index(fixture("rar_unicode.rar"));
  EXPECT_TRUE(unicode.dirs.contains("/表だよ/新しいフォルダ"));
  EXPECT_EQ(unicode.entries.at("/表だよ/漢字長いファイル名long-filename-in-漢字.txt").size, 5u);

  // Encryption is recorded per member. These archives encrypt the data of b.txt but leave the
  // headers readable, so they load without a password, unlike the encrypted_filenames fixtures.
  for (const char* name : {"rar4_encrypted.rar", "rar5_encrypted.rar"}) {
    const RarIndex enc = build_index(fixture(name));
    EXPECT_FALSE(enc.load_error);
    EXPECT_FALSE(enc.entries.at("/a.txt").encrypted) << name;
    EXPECT_TRUE(enc.entries.at("/b.txt").encrypted) << name;
  }
  EXPECT_EQ(build_index(fixture("rar_ppmd_lzss_conversion.rar"))
                .entries.at("/ppmd_lzss_conversion_test.txt")
                .size,
            241'647'978u);
}

TEST(RarIndex, FailuresGiveFixedTexts) {
  RAR_FIXTURES_PRESENT();
  TempDir tmp;
  const std::string text = (tmp.path() / "notes.rar").string();
  std::ofstream(text) << "not an archive at all\n";
  // A byte of the second file header flipped: its check fails.
  const std::string damaged = tmp.copy("rar.rar", "damaged.rar");
  {
    // Opening with in and out overwrites one byte in place, while out alone would empty the file.
    // The braces close the stream, so the change is on disk before the index reads it.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(7 + 13 + 34);  // inside the first file header's name
    f.put('\x55');
  }
  // The prefix tells how far loading came: "cannot open RAR" before the first header was read,
  // "error reading header" after that.
  const std::pair<std::string, const char*> cases[] = {
      {fixture("rar4_encrypted_filenames.rar"),
       "cannot open RAR: Password for encrypted archive not specified"},
      {fixture("rar5_encrypted_filenames.rar"),
       "cannot open RAR: Password for encrypted archive not specified"},
      {text, "cannot open RAR: Not a RAR archive"},
      {(tmp.path() / "missing.rar").string(), "cannot open RAR: Could not open archive"},
      {damaged, "error reading header: File header damaged"},
  };
  for (const auto& [path, expected] : cases) {
    const RarIndex index = build_index(path);
    // ASSERT leaves the test here, because the next line may not dereference an empty load_error.
    ASSERT_TRUE(index.load_error) << path;
    EXPECT_EQ(*index.load_error, expected) << path;
  }
  // The malformed archive fails cleanly.
  EXPECT_TRUE(build_index(fixture("rar_overflow.rar")).load_error);
}

TEST(RarIndex, VolumeSets) {
  RAR_FIXTURES_PRESENT();
  // Just the first part is named; the other seven volumes must be found from its name. A member
  // that runs across volumes is still one entry with its full size.
  const RarIndex five = build_index(fixture("rar5_multiarchive.part01.rar"));
  EXPECT_FALSE(five.load_error);
  EXPECT_EQ(five.volumes.size(), 8u);
  EXPECT_EQ(five.entries.size(), 2u);
  EXPECT_EQ(five.entries.at("/home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test").size,
            365'672u);

  // Old-style names: x.rar, x.r00, x.r01.
  TempDir tmp;
  tmp.copy("rar_multivolume_single_file.part1.rar", "set.rar");
  tmp.copy("rar_multivolume_single_file.part2.rar", "set.r00");
  tmp.copy("rar_multivolume_single_file.part3.rar", "set.r01");
  const RarIndex four = build_index((tmp.path() / "set.rar").string());
  EXPECT_FALSE(four.load_error);
  EXPECT_EQ(four.volumes.size(), 3u);
  EXPECT_EQ(four.entries.at("/LibarchiveAddingTest.html").size, 20'111u);

  // A missing volume in the middle of a split member.
  std::filesystem::remove(tmp.path() / "set.r00");
  // set.r01 is still there, but the search must not jump over the gap to reach it.
  const RarIndex gap = build_index((tmp.path() / "set.rar").string());
  ASSERT_TRUE(gap.load_error);
  EXPECT_EQ(*gap.load_error, "error reading header: Could not open next volume");
}

}  // namespace
}  // namespace rarwell

namespace rarwell {
namespace {

using test::Rar5Member;
using test::Rar5Writer;

TEST(RarIndex, NamesFromHandMadeArchives) {
  test::TempDir tmp;
  const std::string empty = (tmp.path() / "empty.rar").string();
  // An archive without members is valid: it loads without error and has the root as its sole
  // folder.
  Rar5Writer().write(empty);
  const RarIndex none = build_index(empty);
  EXPECT_FALSE(none.load_error);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.dirs, std::set<std::string>{"/"});

  const std::string odd = (tmp.path() / "odd.rar").string();
  // Eight members give five keys: "." and "x/.." come down to the root and get no entry, and
  // "./dup.txt" falls on the same key as "dup.txt".
  Rar5Writer()
      .add({"a\\b.txt", "one"})
      .add({".", ""})
      .add({"x/..", ""})
      .add({"dup.txt", "first"})
      .add({"./dup.txt", "second!"})
      .add({"f", "file"})
      .add({"f/g", "under a file"})
      .add({"s\xED\xA0\x80.txt", "lone surrogate"})
      .write(odd);
  const RarIndex index = build_index(odd);
  ASSERT_FALSE(index.load_error) << *index.load_error;
  std::set<std::string> keys;
  for (const auto& [k, e] : index.entries)
    keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"/a/b.txt", "/dup.txt", "/f", "/f/g", "/s\uFFFD.txt"}));
  EXPECT_TRUE(index.dirs.contains("/a"));
  // "/f" is an entry and a folder at once, because "f/g" needs it as a parent.
  EXPECT_TRUE(index.dirs.contains("/f"));
  EXPECT_EQ(index.entries.at("/dup.txt").size, 7u);  // the later header wins
}

TEST(RarIndex, MissingVolumeBetweenMembers) {
  test::TempDir tmp;
  Rar5Writer(1, false).add({"one.txt", "1"}).write((tmp.path() / "set.part1.rar").string());
  Rar5Writer(2, true).add({"two.txt", "22"}).write((tmp.path() / "set.part2.rar").string());
  // The complete pair is loaded first, which shows that the later error comes from the removed
  // file and not from the written archives.
  const RarIndex whole = build_index((tmp.path() / "set.part1.rar").string());
  ASSERT_FALSE(whole.load_error) << *whole.load_error;
  EXPECT_EQ(whole.entries.size(), 2u);
  std::filesystem::remove(tmp.path() / "set.part2.rar");
  // one.txt is complete in the first part, yet a set that ends early must be an error and not a
  // shorter listing. The text differs from the one in VolumeSets, where the gap falls inside a
  // member.
  const RarIndex cut = build_index((tmp.path() / "set.part1.rar").string());
  ASSERT_TRUE(cut.load_error);
  EXPECT_EQ(*cut.load_error, "error reading header: Could not open archive");
}

}  // namespace
}  // namespace rarwell
