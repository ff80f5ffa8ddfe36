/*
 * Checks extraction end to end: each test builds an index from an archive, then asks
 * extract_member for members by index key and compares the bytes or the exact error text. Expected
 * bytes come from bsdtar, from fixed strings, or from archives written on the spot. Several
 * failure tests depend on order, since the index must be built while the files still exist and the
 * files removed before extraction.
 */
#include "rar_extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "rar5_writer.hpp"
#include "rar_fixtures.hpp"

namespace rarwell {
namespace {

using test::fixture;
using test::TempDir;
using testkit::bsdtar_member;

// Joins the chunks passed to the callback into one string. On failure the partial bytes are
// dropped and only the error is returned. A key missing from the index makes `at` throw, so a
// mistyped path does not look like an extraction error.
plimbar::expected<std::string, plugin_protocol::reply::Error> extract(const RarIndex& index,
                                                                      const std::string& key) {
  std::string out;
  auto done = extract_member(index.volumes, key, index.entries.at(key),
                             [&](std::span<const std::uint8_t> c) {
                               out.append(reinterpret_cast<const char*>(c.data()), c.size());
                               return true;
                             });
  if (!done) return plimbar::unexpected(done.error());
  return out;
}

TEST(RarExtract, MemberBytesMatchBsdtar) {
  RAR_FIXTURES_PRESENT();
  for (const char* name : {"rar.rar", "rar_unicode.rar", "rar5_multiple_files.rar",
                           "rar5_solid.rar", "rar5_unicode.rar", "rar5_symlink.rar"}) {
    const RarIndex index = build_index(fixture(name));
    for (const auto& [key, entry] : index.entries) {
      // Links are left out here because their expected content is checked separately in the next
      // test.
      if (entry.is_dir || entry.is_link) continue;
      auto got = extract(index, key);
      ASSERT_TRUE(got) << name << key << ": " << got.error().message;
      EXPECT_EQ(got->size(), entry.size) << name << key;
      // Index keys begin with '/', which substr(1) drops to form the name given to bsdtar.
      EXPECT_EQ(*got, bsdtar_member(fixture(name), key.substr(1))) << name << key;
    }
  }
}

// A symbolic link yields the text of its target path, not the content of the file it points to.
TEST(RarExtract, LinksReadAsTheirTargets) {
  RAR_FIXTURES_PRESENT();
  const RarIndex four = build_index(fixture("rar.rar"));
  EXPECT_EQ(extract(four, "/testlink").value(), "test.txt");
  const RarIndex five = build_index(fixture("rar5_symlink.rar"));
  EXPECT_EQ(extract(five, "/symlink.txt").value(), "file.txt");
  // A hard link holds its target's bytes.
  const RarIndex hard = build_index(fixture("rar5_unicode.rar"));
  EXPECT_EQ(extract(hard, "/Ⓗⓐⓡⓓ Ⓛⓘⓝⓚ.txt").value(), extract(hard, "/👋🌎.txt").value());
}

TEST(RarExtract, VolumeSetsReadWhole) {
  RAR_FIXTURES_PRESENT();
  // Naming the first part is enough: build_index follows the set and records each volume it opens,
  // and the helper passes that list on.
  const RarIndex five = build_index(fixture("rar5_multiarchive.part01.rar"));
  for (const auto& [key, entry] : five.entries) {
    auto got = extract(five, key);
    ASSERT_TRUE(got) << key << ": " << got.error().message;
    EXPECT_EQ(got->size(), entry.size);
  }
  const RarIndex four = build_index(fixture("rar_multivolume_single_file.part1.rar"));
  auto html = extract(four, "/LibarchiveAddingTest.html");
  ASSERT_TRUE(html) << html.error().message;
  // The length is a fixed number rather than entry.size, so a wrong size in the index could not
  // hide a short read.
  EXPECT_EQ(html->size(), 20'111u);
  EXPECT_TRUE(html->starts_with("<!DOCTYPE HTML"));
}

TEST(RarExtract, FailuresGiveFixedTexts) {
  RAR_FIXTURES_PRESENT();
  // Encrypted data: no password is ever supplied; the plain members still read.
  for (const char* name : {"rar4_encrypted.rar", "rar5_encrypted.rar"}) {
    const RarIndex index = build_index(fixture(name));
    auto b = extract(index, "/b.txt");
    ASSERT_FALSE(b) << name;
    EXPECT_EQ(b.error().message, "extract: Password for encrypted archive not specified");
    auto a = extract(index, "/a.txt");
    ASSERT_TRUE(a) << name << ": " << a.error().message;
    EXPECT_EQ(*a, bsdtar_member(fixture(name), "a.txt"));
  }

  // Volumes that disappear after the listing: libarchive may end the member early without
  // an error; the indexed size tells.
  TempDir tmp;
  for (int i = 1; i <= 8; ++i)
    tmp.copy("rar5_multiarchive.part0" + std::to_string(i) + ".rar");
  const RarIndex five = build_index((tmp.path() / "rar5_multiarchive.part01.rar").string());
  // The listing has to be complete before a part is removed; otherwise the failure below could
  // stem from the index instead of the extraction.
  ASSERT_FALSE(five.load_error);
  // The index still names part05 in its volume list and keeps the member's full size, so the gap
  // shows up only during extraction.
  std::filesystem::remove(tmp.path() / "rar5_multiarchive.part05.rar");
  auto cut = extract(five, "/home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "extract: Could not open next volume");

  // A member whose archive was removed: the open fails.
  const std::string gone = tmp.copy("rar.rar");
  const RarIndex index = build_index(gone);
  std::filesystem::remove(gone);
  // The entry is still in memory, so the lookup succeeds and the error comes from opening the
  // archive, hence the "open:" prefix instead of "extract:".
  auto missing = extract(index, "/test.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open: Could not open archive");
}

TEST(RarExtract, DamagedDataFailsCleanly) {
  RAR_FIXTURES_PRESENT();
  // The large member's data fails its checksum at the end (bsdtar reports the same).
  const RarIndex index = build_index(fixture("rar_ppmd_lzss_conversion.rar"));
  std::uint64_t total = 0;
  auto done = extract_member(index.volumes, "/ppmd_lzss_conversion_test.txt",
                             index.entries.at("/ppmd_lzss_conversion_test.txt"),
                             [&](std::span<const std::uint8_t> c) {
                               // Each callback gets at most EXTRACT_CHUNK bytes, however large the
                               // member is.
                               EXPECT_LE(c.size(), EXTRACT_CHUNK);
                               total += c.size();
                               return true;
                             });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "extract: File CRC error");
  // More than 64 MiB reach the callback before the checksum error is returned, so a consumer has
  // to check the final result before relying on bytes it already received.
  EXPECT_GT(total, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace rarwell

namespace rarwell {
namespace {

// Builds its own archive, so it needs no fixtures. The names "dup.txt" and "./dup.txt" both
// normalise to "/dup.txt"; they are members 1 and 2 counted from 0, and the entry keeps ordinal 2.
// The three bytes ED A0 80 encode a lone surrogate and must show as a single U+FFFD, not three.
TEST(RarExtract, HandMadeNamesAndDuplicates) {
  TempDir tmp;
  const std::string odd = (tmp.path() / "odd.rar").string();
  test::Rar5Writer()
      .add({"a\\b.txt", "one"})
      .add({"dup.txt", "first"})
      .add({"./dup.txt", "second!"})
      .add({"s\xED\xA0\x80.txt", "lone surrogate"})
      .write(odd);
  const RarIndex index = build_index(odd);
  EXPECT_EQ(extract(index, "/a/b.txt").value(), "one");
  EXPECT_EQ(extract(index, "/dup.txt").value(), "second!");  // the member the index describes
  EXPECT_EQ(extract(index, "/s\uFFFD.txt").value(), "lone surrogate");
}

}  // namespace
}  // namespace rarwell
