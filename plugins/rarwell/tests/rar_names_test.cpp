#include "rar_names.hpp"

#include <gtest/gtest.h>

#include "rar_index.hpp"

namespace rarwell {
namespace {

TEST(RarNames, NormalizeMemberName) {
  const std::pair<const char*, const char*> cases[] = {
      {"dir\\sub\\file.txt", "/dir/sub/file.txt"},
      {"dir/sub/file.txt", "/dir/sub/file.txt"},
      {"./dir//sub/file.txt", "/dir/sub/file.txt"},
      {"x/../dir/sub/file.txt", "/dir/sub/file.txt"},
      {"a\\b.txt", "/a/b.txt"},
      {"", "/"},
      {".", "/"},
      {"x/..", "/"},
      {"../../etc", "/etc"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize_member_name(in), out) << in;
}

TEST(RarNames, DecodingNeverYieldsInvalidUtf8) {
  std::string s;
  append_code_point(s, 0xD800);
  append_code_point(s, 0x110000);
  append_code_point(s, 0x1F44B);
  EXPECT_EQ(s, "\uFFFD\uFFFD\U0001F44B");
  EXPECT_EQ(utf8_lossy("a\xC3\x28z\xED\xA0\x80"), "a\uFFFD(z\uFFFD");  // lone surrogate: one
  EXPECT_EQ(decode_narrow_name("caf\xC3\xA9"), "caf\u00E9");
  EXPECT_EQ(decode_narrow_name("caf\xE9"), "caf\u00E9");  // not UTF-8: Latin-1
  EXPECT_EQ(decode_narrow_name(std::string_view("ab\0cd", 5)), "ab");
}

TEST(RarNames, Rar4UnicodeNameForms) {
  // No NUL in the field: the field is UTF-8.
  const std::string utf8 = "\xE8\xA1\xA8.txt";
  EXPECT_EQ(
      decode_rar4_unicode_name({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}),
      "\u8868.txt");
  // "<narrow>\0<encoded>": high byte 0x88, flags 01 00 11: one character from the high byte
  // plus 0x68, one plain byte '.', then a run of 3 copied from the narrow name.
  const std::uint8_t field[] = {'?', '.', 't', 'x', 't', 0, 0x88, 0b01001100, 0x68, '.', 1};
  EXPECT_EQ(decode_rar4_unicode_name(field), "\u8868.txt");
  // A lone surrogate from a 16-bit unit becomes U+FFFD.
  const std::uint8_t lone[] = {'?', 0, 0, 0b10000000, 0x00, 0xD8};
  EXPECT_EQ(decode_rar4_unicode_name(lone), "\uFFFD");
}

TEST(RarNames, NextVolumeName) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"/d/x.part01.rar", true, "/d/x.part02.rar"},
      {"/d/x.part09.rar", true, "/d/x.part10.rar"},
      {"x.part9.rar", true, "x.part10.rar"},
      {"x.part99.rar", true, "x.part100.rar"},
      {"X.PART1.RAR", true, "X.PART2.RAR"},
      {"x.part1.rar", false, "x.part1.r00"},
      {"x.rar", true, "x.r00"},
      {"x.rar", false, "x.r00"},
      {"x.r00", false, "x.r01"},
      {"x.r09", false, "x.r10"},
      {"x.r99", false, "x.s00"},
      {"X.RAR", false, "X.R00"},
      {"/a.part1/x", false, ""},
      {"x.zip", false, ""},
  };
  for (const auto& [in, fresh, out] : cases)
    EXPECT_EQ(next_volume_name(in, fresh), out) << in;
}

}  // namespace
}  // namespace rarwell
