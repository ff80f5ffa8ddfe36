/*
 * Checks how new names are planned and then how a batch of renames is carried out. The plan tests
 * pass names and a RenameForm to multi_rename_plan, which gives one row for each input in the same
 * order, or call expand_name_template directly to set the counter, width and time themselves. The
 * run tests rename real files in a temporary folder through the local store. Pairs are worked
 * through in the order given and an existing target is refused, so the order of the pairs decides
 * which ones succeed.
 */
#include "multirename/multirename.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "runtime/logging.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs_test_support.hpp"

namespace plimbar::multirename {
namespace {

using plugin_host::VfsTime;

// The inputs carry no time, so date tokens expand to nothing for them.
std::vector<RenameInput> inputs(std::initializer_list<std::string> names) {
  std::vector<RenameInput> out;
  for (const auto& n : names)
    out.push_back({n, std::nullopt});
  return out;
}

std::vector<std::string> new_names(const std::vector<RenameRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.new_name);
  return out;
}

std::vector<bool> conflicts(const std::vector<RenameRow>& rows) {
  std::vector<bool> out;
  for (const auto& r : rows)
    out.push_back(r.conflict);
  return out;
}

TEST(MultiRenamePlan, CountersTemplatesAndSplits) {
  RenameForm form;
  // Only the name template is set. The default form keeps the extension and counts from 1 in steps
  // of 1, so the first file becomes photo_001.txt.
  form.name_template = "photo_[C]";
  form.digits = 3;
  EXPECT_EQ(new_names(multi_rename_plan(inputs({"a.txt", "b.txt"}), form, "")),
            (std::vector<std::string>{"photo_001.txt", "photo_002.txt"}));

  form = {};
  form.name_template = "[C]";
  // An empty extension template drops the extension together with its dot.
  form.ext_template = "";
  form.start = 0;
  form.step = -1;
  // The sign takes up one of the two places, so -1 is written "-1" and not "-01".
  form.digits = 2;
  EXPECT_EQ(new_names(multi_rename_plan(inputs({"x", "y", "z"}), form, "")),
            (std::vector<std::string>{"00", "-1", "-2"}));

  form = {};
  form.ext_template = "";
  EXPECT_EQ(multi_rename_plan(inputs({"report.pdf"}), form, "")[0].new_name, "report");

  form = {};
  // The stem ends at the last dot, so "a.b.c" splits into "a.b" and "c". A leading dot starts no
  // extension, which leaves ".bashrc" whole, and the lone dot at the end of "name." disappears.
  // [P] takes the plan's last argument, here "docs".
  form.name_template = "[N]-[P]";
  const auto rows =
      multi_rename_plan(inputs({"a.b.c", ".bashrc", "name.", "archive.tar.gz"}), form, "docs");
  EXPECT_EQ(new_names(rows), (std::vector<std::string>{"a.b-docs.c", ".bashrc-docs", "name-docs",
                                                       "archive.tar-docs.gz"}));
  form = {};
  // An untouched form is the identity: the name stays the same and no conflict is marked.
  EXPECT_EQ(multi_rename_plan(inputs({"a.b.c"}), form, "")[0],
            (RenameRow{"a.b.c", "a.b.c", false}));
  // Text inserted by an earlier token is expanded by a later one; tokens are case-sensitive.
  EXPECT_EQ(expand_name_template("[E]|[c]|[N5]", "s", "x[C]", "", 42, 0, std::nullopt),
            "x42|[c]|[N5]");
}

TEST(MultiRenamePlan, CounterLimitsWrapAndWidth) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  RenameForm form;
  form.name_template = "[C]";
  form.ext_template = "";
  // The counter wraps around instead of stopping at the limits, in both directions: one step above
  // the maximum gives the minimum, and one step below the minimum gives the maximum.
  form.start = max;
  form.step = 1;
  EXPECT_EQ(new_names(multi_rename_plan(inputs({"a", "b"}), form, "")),
            (std::vector<std::string>{"9223372036854775807", "-9223372036854775808"}));
  form.start = min;
  form.step = -1;
  EXPECT_EQ(new_names(multi_rename_plan(inputs({"a", "b"}), form, "")),
            (std::vector<std::string>{"-9223372036854775808", "9223372036854775807"}));
  form.start = 0;
  // The third file gets twice the maximum, 2^64 - 2, which wraps to -2 in 64 bits.
  form.step = max;
  EXPECT_EQ(multi_rename_plan(inputs({"a", "b", "c"}), form, "")[2].new_name, "-2");
  // Width includes the sign; 0 counts as 1; the width is capped.
  EXPECT_EQ(expand_name_template("[C]", "", "", "", -5, 3, std::nullopt), "-05");
  EXPECT_EQ(expand_name_template("[C]", "", "", "", 7, 0, std::nullopt), "7");
  // The sign, five zeros and the 19 digits make 25 characters. The minimum is worth its own check
  // because its magnitude does not fit in a signed 64-bit number.
  EXPECT_EQ(expand_name_template("[C]", "", "", "", min, 25, std::nullopt),
            "-000009223372036854775808");
  // An enormous width is cut to MAX_COUNTER_WIDTH, so a form cannot ask for a string of unbounded
  // size.
  EXPECT_EQ(expand_name_template("[C]", "", "", "", 1, std::numeric_limits<std::uint64_t>::max(),
                                 std::nullopt)
                .size(),
            MAX_COUNTER_WIDTH);
}

TEST(MultiRenamePlan, StemSlices) {
  struct Case {
    const char* templ;
    const char* stem;
    const char* expected;
  };
  // Positions count from 1 and both ends are included: [N2:4] of "abcdef" is "bcd". A start of 0
  // works like 1, an end past the stem is cut to its length, and a start past it gives nothing. A
  // first number too big for 64 bits acts as if left out, whereas 18446744073709551615 still fits
  // and is simply past the end. Malformed tokens such as [N-1:2] stay as plain text.
  const Case cases[] = {
      {"[N2:4]", "abcdef", "bcd"},
      {"[N4:]", "abcdef", "def"},
      {"[N:2]", "abcdef", "ab"},
      {"[N:]", "abcdef", "abcdef"},
      {"[N5:3]", "abcdef", ""},
      {"[N0:1]", "abcdef", "a"},
      {"[N7:9]", "abcdef", ""},
      {"[N6:99]", "abcdef", "f"},
      {"[N2:2]", "\xc3\xa9\xc3\xa0\xe2\x82\xac", "\xc3\xa0"},  // characters, not bytes
      {"[N99999999999999999999:2]", "abcdef", "ab"},           // a too large: empty
      {"[N2:99999999999999999999]", "abcdef", ""},             // b too large: the start
      {"[N18446744073709551615:]", "abc", ""},
      {"[N][N1:1][N]", "ab", "abaab"},
      {"[N-1:2][Nx][N]", "ab", "[N-1:2][Nx]ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_name_template(c.templ, c.stem, "", "", 1, 1, std::nullopt), c.expected)
        << c.templ;
  }
}

TEST(MultiRenamePlan, DateTokens) {
  // Case separates the tokens [MM], the month, and [mm], the minute.
  const std::string all = "[YMD] [YYYY] [YY] [MM] [DD] [HH] [mm] [SS]";
  struct Case {
    std::optional<VfsTime> t;
    const char* expected;
  };
  // Seconds count from 1970 in UTC, and negative ones round down to the earlier day: -1 is
  // 23:59:59 on 31 December 1969. Year 0 exists, and year -1 has 99 as its two-digit form. Year
  // 10000 takes five digits, so [YMD] grows to nine characters. With no usable time all eight
  // tokens are empty and just the seven spaces between them remain.
  const Case cases[] = {
      {VfsTime{0, 0}, "19700101 1970 70 01 01 00 00 00"},
      {VfsTime{-1, 500}, "19691231 1969 69 12 31 23 59 59"},
      {VfsTime{-62135596800, 0}, "00010101 0001 01 01 01 00 00 00"},
      {VfsTime{-62135596801, 0}, "00001231 0000 00 12 31 23 59 59"},
      {VfsTime{-62198755200, 0}, "-00010101 -0001 99 01 01 00 00 00"},
      {VfsTime{2147483648, 0}, "20380119 2038 38 01 19 03 14 08"},
      {VfsTime{253402300800, 0}, "100000101 10000 00 01 01 00 00 00"},
      {VfsTime{std::numeric_limits<std::int64_t>::max(), 0}, "       "},  // out of range
      {VfsTime{std::numeric_limits<std::int64_t>::min(), 0}, "       "},
      {std::nullopt, "       "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_name_template(all, "s", "", "", 1, 1, c.t), c.expected)
        << (c.t ? c.t->secs : 0);
  }
  RenameForm form;
  form.name_template = "[YYYY]-[N]";
  EXPECT_EQ(multi_rename_plan(inputs({"pic.jpg"}), form, "")[0].new_name, "-pic.jpg");
}

TEST(MultiRenamePlan, CaseRules) {
  struct Case {
    CaseMode mode;
    const char* name;
    const char* expected;
  };
  // TitleAll starts a new word after a space, a hyphen or an underscore but not after a dot, so
  // "tar" stays lower case. TitleFirst changes the first character and leaves the rest alone. One
  // character may become two, as sharp s turns into "SS", so the result can be longer than the
  // name.
  const Case cases[] = {
      {CaseMode::TitleAll, "my file-name_v2.tar", "My File-Name_V2.tar"},
      {CaseMode::TitleFirst, "hello WORLD", "Hello WORLD"},
      {CaseMode::Upper,
       "stra\xc3\x9f"
       "e.txt",
       "STRASSE.TXT"},
      {CaseMode::Lower, "\xc3\x84RGER.TXT", "\xc3\xa4rger.txt"},
      {CaseMode::None, "MiXed", "MiXed"},
      {CaseMode::TitleFirst,
       "\xc3\x9f"
       "x",
       "SSx"},
      {CaseMode::TitleAll, "a \xf0\x90\x90\xa8x", "A \xf0\x90\x90\x80x"},  // outside the BMP
      // Bytes that are not UTF-8 stay as they are.
      {CaseMode::Upper, "a\xff\xc3\xa9\xe2\x82", "A\xff\xc3\x89\xe2\x82"},
      {CaseMode::Lower,
       "\xff"
       "AB",
       "\xff"
       "ab"},
      {CaseMode::TitleAll, "\xff \xe2\x82", "\xff \xe2\x82"},
  };
  for (const auto& c : cases) {
    RenameForm form;
    form.case_mode = c.mode;
    form.ext_template = "";
    // The text under test goes in as the template, so the input "x" plays no part. This works as
    // long as the text holds no token in brackets.
    form.name_template = c.name;
    EXPECT_EQ(multi_rename_plan(inputs({"x"}), form, "")[0].new_name, c.expected) << c.name;
  }
}

TEST(MultiRenamePlan, SearchAndReplace) {
  struct Case {
    const char* name;
    const char* search;
    const char* replace;
    const char* expected;
  };
  // In "baaa" the pattern a* matches empty before "b" and then "aaa"; no further empty match
  // follows directly at the end, hence "XbX". Empty matches step over whole characters, so "-"
  // never lands inside the two bytes of an accented letter.
  const Case cases[] = {
      // Every match is replaced, the extension's digits too.
      {"track 7.mp3", R"((\d+))", "#$1", "track #7.mp#3"},
      {"track 7.mp3", "(", "#", "track 7.mp3"},  // invalid: unchanged
      {"a1b22", R"(\d)", "<$0>", "a<1>b<2><2>"},
      {"a-b", "(?P<x>a)-(?P<y>b)", "$y+${x}", "b+a"},
      {"ab", "(a)(b)", "${2}${1}$3$9", "ba"},
      {"ab", "(a)", "$1x", "b"},  // the name "1x" is no group
      {"ab", "(a)", "${1}x", "axb"},
      {"ab", "a", "$$1 $ $} ${", "$1 $ $} ${b"},
      {"ab", "(a)", "${a-b}", "${a-b}b"},    // braces around no name: copied
      {"a|b", "(a)|(b)", "[$2]", "[]|[b]"},  // a group that did not take part
      {"baaa", "a*", "X", "XbX"},
      {"abc", "()", "-", "-a-b-c-"},
      {"\xc3\xa9t\xc3\xa9", "()", "-", "-\xc3\xa9-t-\xc3\xa9-"},
      // Unicode short forms.
      {"x\xd9\xa3y", R"(\d)", "D", "xDy"},  // Arabic-Indic three
      {"\xc3\xa9t\xc3\xa9 1", R"(\w+)", "W", "W W"},
      {"a\xe3\x80\x80"
       "b",
       R"(\s)", "_", "a_b"},  // ideographic space
      {"\xc3\xa9-\xc3\xa9", R"(\W)", "_", "\xc3\xa9_\xc3\xa9"},
      {"\xc3\xa9 x", R"(\S+)", "S", "S S"},
      {"\xc3\xa9"
       "1-",
       R"([\w]+)", "W", "W-"},
      {"a]b", R"([]a]+)", "X", "Xb"},
      {"a\\db", R"(\Q\d\E)", "X", "aXb"},
      {"a1", "[[:digit:]]", "X", "aX"},
  };
  for (const auto& c : cases) {
    RenameForm form;
    form.ext_template = "";
    // The whole name sits in the template and the extension template is empty, so the search sees
    // exactly this text.
    form.name_template = c.name;
    form.search = c.search;
    form.replace = c.replace;
    EXPECT_EQ(multi_rename_plan(inputs({"x"}), form, "")[0].new_name, c.expected)
        << c.name << " / " << c.search;
  }
}

TEST(MultiRenamePlan, ConflictsAndUnsafeNames) {
  RenameForm form;
  form.name_template = "same";
  auto rows = multi_rename_plan(inputs({"a.txt", "b.txt", "c.doc"}), form, "");
  // Both files that would become "same.txt" are marked, not just the second. "same.doc" differs by
  // its extension and is free.
  EXPECT_EQ(conflicts(rows), (std::vector<bool>{true, true, false}));

  struct Case {
    const char* search;
    const char* replace;
    bool conflict;
  };
  // A single row can conflict without any partner when its new name is unusable. Replacing "b" by
  // "/" turns "abc" into "a/c", and "^" by "../" gives "../abc". Only the exact names "." and ".."
  // are special, so "..." and ".a" pass.
  const Case cases[] = {
      {"^.*$", "", true},                                               // empty
      {"^.*$", ".", true}, {"^.*$", "..", true},   {"^", "../", true},  // would leave the folder
      {"b", "/", true},    {"^.*$", "...", false}, {"^.*$", ".a", false},
  };
  for (const auto& c : cases) {
    form = {};
    form.search = c.search;
    form.replace = c.replace;
    rows = multi_rename_plan(inputs({"abc"}), form, "");
    EXPECT_EQ(rows[0].conflict, c.conflict) << c.replace << " -> " << rows[0].new_name;
  }
  // The length is given because a string built from the literal alone would end at the zero byte
  // and test just "a".
  EXPECT_FALSE(is_usable_name(std::string("a\0b", 3)));
  EXPECT_TRUE(is_usable_name("a b"));
}

TEST(MultiRenamePlan, ShortFormRewrite) {
  EXPECT_EQ(unicode_classes(R"(\d\D)"), R"(\p{Nd}\P{Nd})");
  // The two backslashes are one escaped backslash, so the "d" after them is a plain letter. The
  // rewrite has to take escapes in pairs or it would change what the pattern matches.
  EXPECT_EQ(unicode_classes(R"(\\d)"), R"(\\d)");
  EXPECT_EQ(unicode_classes(R"(\bx\B)"), R"(\bx\B)");
  // Inside a character class \W is left as it stands.
  EXPECT_EQ(unicode_classes(R"([^\W])"), R"([^\W])");
}

// The batch on real folders through the local store.
class MultiRenameRun : public ::testing::Test {
 protected:
  void SetUp() override { vfs_ = std::make_shared<vfs::LocalVfs>(); }
  // The content keeps the first name of the file, which shows after a batch whether a file was
  // moved, kept or overwritten.
  void put(const std::string& name) { fstest::write_file(dir_.path() / name, "bytes of " + name); }
  std::string at(const std::string& name) const { return dir_.str(name); }
  std::string content(const std::string& name) const {
    return fstest::read_file(dir_.path() / name);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Turns bare names into full paths and keeps their order. The folder and the 1 come back
  // unchanged in the MultiRenameDone.
  MultiRenameDone run(std::vector<std::pair<std::string, std::string>> names) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [f, t] : names)
      pairs.emplace_back(at(f), at(t));
    return run_multi_rename(vfs_, pairs, dir_.str(), 1);
  }
  fstest::TempDir dir_;
  plugin_host::VfsHandle vfs_;
};

TEST_F(MultiRenameRun, SwapLeavesBothFiles) {
  put("a");
  put("b");
  std::ostringstream captured;
  MultiRenameDone done;
  {
    runtime::LogSettings s;
    // The summary line of the batch is logged at debug level, so the level is lowered to catch it.
    s.level_text = "debug";
    s.console = false;
    s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // The guard lives only in this block, so it is gone before the captured text is read and
    // before the stream itself is destroyed.
    auto guard = runtime::install_logging(s);
    done = run({{"a", "b"}, {"b", "a"}});
  }
  const std::string log = captured.str();
  EXPECT_NE(log.find("WARN plimbar::multirename: multi-rename: rename failed error=" +
                     plugin_host::VfsError::already_exists(at("b")).display() + " from=" + at("a") +
                     " to=" + at("b") + "\n"),
            std::string::npos)
      << log;
  // The second pair fails as well, because the refused first one left "a" in place. Both failures
  // are counted below.
  EXPECT_NE(log.find(" to=" + at("a") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG plimbar::multirename: multi_rename batch done op=multi_rename "
                     "files=2 elapsed_ms="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" scheme=" + vfs_->scheme() + "\n"), std::string::npos) << log;
  EXPECT_EQ(done, (MultiRenameDone{1, dir_.str(), 2}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(content("a"), "bytes of a");
  EXPECT_EQ(content("b"), "bytes of b");
}

TEST_F(MultiRenameRun, ChainLosesNothing) {
  put("a");
  put("b");
  // When the first pair is tried "b" still exists, so it is refused; the second then frees "b",
  // too late for the first.
  EXPECT_EQ(run({{"a", "b"}, {"b", "c"}}).failed, 1u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(content("a"), "bytes of a");
  EXPECT_EQ(content("c"), "bytes of b");
  // In the other order the chain goes through.
  EXPECT_EQ(run({{"c", "d"}, {"a", "c"}}).failed, 0u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(content("c"), "bytes of a");
  EXPECT_EQ(content("d"), "bytes of b");
}

TEST_F(MultiRenameRun, TargetOutsideTheBatchIsKept) {
  put("a.txt");
  put("b.txt");
  put("keep.txt");
  // The refusal of the first pair does not stop the batch: "b.txt" still gets its new name.
  EXPECT_EQ(run({{"a.txt", "keep.txt"}, {"b.txt", "new.txt"}}).failed, 1u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "keep.txt", "new.txt"}));
  EXPECT_EQ(content("a.txt"), "bytes of a.txt");
  EXPECT_EQ(content("keep.txt"), "bytes of keep.txt");
  EXPECT_EQ(content("new.txt"), "bytes of b.txt");
}

TEST_F(MultiRenameRun, CaseOnlyChangeAndMissingSource) {
  put("readme.md");
  put("x");
  // The missing source counts as one failure, and the pair after it is still carried out.
  const auto done = run({{"readme.md", "README.md"}, {"gone", "there"}, {"x", "X"}});
  EXPECT_EQ(done.failed, 1u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"README.md", "X"}));
  EXPECT_EQ(content("README.md"), "bytes of readme.md");
  EXPECT_EQ(content("X"), "bytes of x");
}

TEST_F(MultiRenameRun, CaseOnlyChangeOntoAnotherFileIsRefusedLocally) {
  put("x");
  put("X");
  // Here the two names are separate files, so the pair is a real collision and not a change of
  // case on one file.
  EXPECT_EQ(run({{"x", "X"}}).failed, 1u);
  EXPECT_EQ(content("x"), "bytes of x");
  EXPECT_EQ(content("X"), "bytes of X");
}

TEST_F(MultiRenameRun, EmptyBatchStillReloads) {
  // With no pairs the result still carries the caller's number and folder, with a failure count of
  // zero.
  EXPECT_EQ(run({}), (MultiRenameDone{1, dir_.str(), 0}));
}

}  // namespace
}  // namespace plimbar::multirename
