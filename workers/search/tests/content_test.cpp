/*
 * Writes byte strings to temporary files and checks whether a compiled query reports them.
 * `compile` gives either a matcher or an error text, and `test_file` then answers yes or no. A
 * false answer can mean no match, a binary file, an unreadable one or a spent read budget. Several
 * tests therefore repeat a case with a negative query, where a plain miss would be reported, to
 * tell these apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "content.hpp"
#include "harness.hpp"

namespace {

using plimbar::search::ContentMatcher;
using plimbar::search::ContentQuery;
using plimbar::search::QueryMode;
using search_test::TempDir;
using search_test::write_file;

// The flags go into `ContentQuery` by position, so case, word and negative must keep this order.
// With the defaults a query folds ASCII case, matches inside words and reports files that contain
// it.
ContentQuery literal(std::string q, bool cs = false, bool word = false, bool neg = false) {
  return ContentQuery{std::move(q), QueryMode::Literal, cs, word, neg};
}
ContentQuery regex(std::string q, bool cs = false, bool word = false, bool neg = false) {
  return ContentQuery{std::move(q), QueryMode::Regex, cs, word, neg};
}
ContentQuery hex(std::string q, bool neg = false) {
  return ContentQuery{std::move(q), QueryMode::Hex, false, false, neg};
}

TEST(ContentMatcher, TestsFiles) {
  const std::string big_line(70000, 'x');
  // The four bytes sit at offsets 65534 to 65537, two on each side of 65536, so a search that
  // forgot the end of one 64 KiB window would miss them.
  const std::string hex_straddle =
      std::string(65534, 'a') + "\xDE\xAD\xBE\xEF" + std::string(100, 'a');
  // A line feed belongs to the line it ends: `foo\s` matches by taking it, while `foo\sbar` fails
  // because `bar` is already the next line. A zero byte at offset 4 makes a file binary, and then
  // even a negative query does not report it; at offset 9001 it no longer counts. Hex queries
  // search binary files too and take no notice of the negative flag.
  const struct {
    const char* name;
    ContentQuery query;
    // A `std::string` with an explicit length where needed, because a C string would end at the
    // first zero byte.
    std::string bytes;
    bool report;
  } cases[] = {
      {"ascii fold", literal("abc"), "xABCx\n", true},
      {"case sensitive", literal("abc", true), "xABCx\n", false},
      {"non-ASCII matches only in its case", literal("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89\n",
       false},
      {"non-ASCII same case", literal("\xC3\xA9t\xC3\xA9"), "l'\xC3\xA9t\xC3\xA9\n", true},
      {"whole word", literal("cat", false, true), "a cat.\n", true},
      {"whole word refuses cat_", literal("cat", false, true), "cat_\n", false},
      {"whole word takes a later occurrence", literal("cat", false, true), "concat cat\n", true},
      {"whole word at line edges", literal("cat", false, true), "x\ncat\ny", true},
      {"whole word across a line feed", literal("cat", false, true), "concat\ncatx\n", false},
      {"needle with an inner line feed", literal("a\nb"), "a\nb\n", false},
      {"needle ending in a line feed", literal("end\n"), "the end\nnext", true},
      {"regex whole word", regex("foo|bar", false, true), "x bar y\n", true},
      {"regex whole word refuses xbar", regex("foo|bar", false, true), "xbar\n", false},
      {"regex fold", regex("h.llo"), "HELLO\n", true},
      {"regex dollar ends every line", regex("foo$"), "foo\nbar\n", true},
      {"regex caret starts every line", regex("^bar"), "foo\nbar\n", true},
      {"regex text anchors per line", regex("\\Abar\\z"), "foo\nbar\nbaz", true},
      {"regex own multi-line flag", regex("(?m)^b"), "a\nb\n", true},
      {"regex never across lines", regex("foo\\sbar"), "foo\nbar\n", false},
      {"regex may take the line feed", regex("foo\\s"), "x\nfoo\nbar\n", true},
      {"regex names the line feed", regex("o\\n"), "foo\nbar", true},
      {"regex dollar after the line feed", regex("foo\\n$"), "foo\nbar\n", true},
      {"regex dollar on a middle line", regex("^b.r$"), "foo\nbar\nbaz\n", true},
      {"regex not-a-boundary at the line end", regex("o\\n\\B"), "foo\nbar\n", true},
      {"regex dollar needs the line end", regex("fo$"), "foo\nbar\n", false},
      {"regex on invalid UTF-8", regex("b.d"),
       "a\xFF"
       "bcd\n",
       true},
      {"zero byte in first block is binary", literal("text"), std::string("text\0", 5), false},
      {"zero byte past first block is searched", literal("needle"),
       std::string(9000, 'a') + "\n" + std::string(1, '\0') + "needle\n", true},
      {"negative without the query", literal("zzz", false, false, true), "abc\n", true},
      {"negative with the query", literal("abc", false, false, true), "abc\n", false},
      {"negative binary", literal("zzz", false, false, true), std::string("\0", 1), false},
      {"negative empty file", literal("zzz", false, false, true), "", true},
      {"long line", literal("needle"), big_line + "needle" + big_line + "\n", true},
      {"hex across the window edge", hex("de ad be ef"), hex_straddle, true},
      {"hex in binary", hex("00ff"), std::string("\x01\x00\xff", 3), true},
      {"hex ignores negative", hex("41", true), "A", true},
      {"hex absent", hex("41", true), "B", false},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("f" + std::to_string(n++));
    write_file(path, c.bytes);
    auto m = ContentMatcher::compile(c.query);
    // The streamed `m.error()` is evaluated only when the assertion fails, which is when there is
    // an error to read. A failure also leaves the test before `m->` is used.
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error();
    EXPECT_EQ(m->test_file(AT_FDCWD, path.c_str()), c.report) << c.name;
  }
}

TEST(ContentMatcher, ReadBudgetEndsTheTest) {
  // 100 MiB of lines with the only match past the first 64 MiB: reported neither way.
  TempDir dir;
  const std::string path = dir / "big.txt";
  {
    std::string line(1023, 'a');
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 1024; ++i)
      block += line;  // 1 MiB
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int i = 0; i < 100; ++i)
      std::fwrite(block.data(), 1, block.size(), f);
    // The needle starts at offset 104857600, that is 100 times 1024 lines of 1024 bytes.
    std::fputs("needle\n", f);
    std::fclose(f);
  }
  // If running out of budget counted as "not found", the negative query would report the file, so
  // both settings must give false.
  for (const bool negative : {false, true}) {
    auto m = ContentMatcher::compile(literal("needle", false, false, negative));
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->test_file(AT_FDCWD, path.c_str())) << negative;
    auto r = ContentMatcher::compile(regex("needle", false, false, negative));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->test_file(AT_FDCWD, path.c_str())) << negative;
  }
}

TEST(ContentMatcher, UnreadableFilesAreNotReported) {
  // The query is negative on purpose: treating a failed open as a file without `x` would report
  // it.
  auto m = ContentMatcher::compile(literal("x", false, false, true));
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->test_file(AT_FDCWD, "/nonexistent/file"));
  EXPECT_FALSE(m->test_file(AT_FDCWD, "/tmp"));  // a folder is no regular file
}

TEST(ContentMatcher, LinksAreOpenedOnlyWhenFollowed) {
  // A walked file that has been swapped for a link by the time its test starts.
  TempDir dir;
  write_file(dir / "target.txt", "needle\n");
  ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (dir / "swapped.txt").c_str()), 0);
  auto m = ContentMatcher::compile(literal("needle"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->test_file(AT_FDCWD, (dir / "swapped.txt").c_str(), true));
  EXPECT_FALSE(m->test_file(AT_FDCWD, (dir / "swapped.txt").c_str(), false));
  // The same call on the regular file succeeds, so the refusal above comes from the link and not
  // from the flag alone.
  EXPECT_TRUE(m->test_file(AT_FDCWD, (dir / "target.txt").c_str(), false));
}

TEST(ContentMatcher, CompileErrors) {
  // White space is ignored in a hex query: five blanks count as empty, and `dead b` leaves five
  // digits, an odd number. `0x41` has an even length but fails on its `x`.
  const struct {
    ContentQuery query;
    const char* message;
  } cases[] = {
      {literal(""), "literal query is empty"},
      {regex(""), "regex query is empty"},
      {hex(""), "hex query is empty"},
      {hex(" \t\r\n\f"), "hex query is empty"},
      {hex("dead b"), "hex query must be an even-length [0-9a-fA-F] sequence"},
      {hex("0x41"), "hex query must be an even-length [0-9a-fA-F] sequence"},
      {regex("(a"), "invalid regex: missing ): (a"},
  };
  for (const auto& c : cases) {
    const auto m = ContentMatcher::compile(c.query);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error(), c.message);
  }
  EXPECT_TRUE(ContentMatcher::compile(literal(" ")).has_value());  // white space is content
}

}  // namespace
