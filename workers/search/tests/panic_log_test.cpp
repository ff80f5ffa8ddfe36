/*
 * Checks how a failure inside one content test is caught, kept and logged. `protected_test` turns
 * a throw into `Panicked` and leaves a snapshot, `take_panic_snapshot` hands it over once, and
 * `log_panic` appends an entry with or without one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"
#include "panic_log.hpp"

namespace {

using namespace plimbar::search;
using search_test::read_file;
using search_test::TempDir;

TEST(UtcTimestamp, Cases) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
  // A leap day in a century year, which exists because 2000 is divisible by 400; the negative time
  // above is held at the epoch.
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp(4102444799), "2099-12-31T23:59:59Z");
}

TEST(LogPanic, EntryLayout) {
  TempDir dir;
  const std::string log = dir / "deeper/still/search.log";  // the folder chain is created
  // The mixed line ends show that a carriage return is dropped and that each frame gets its own
  // indented line.
  log_panic(log, "/data/a.txt", PanicSnapshot{"boom", "x.cpp:1:2", "frame one\r\nframe two\n"});
  log_panic(log, "/data/b.txt", std::nullopt);
  const std::string text = read_file(log);
  const std::regex expected(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] panic while scanning /data/a.txt\n"
      "  panic: boom at x.cpp:1:2\n"
      "  backtrace:\n"
      "    frame one\n"
      "    frame two\n"
      "\n"
      "\\[[^\\]]+\\] panic while scanning /data/b.txt\n"
      "  \\(no panic snapshot \xE2\x80\x94 hook may not have run\\)\n"
      "\n");
  // The whole text must match, so the second call has to append and nothing may stand between or
  // after the entries.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogPanic, NeverWritesThroughALinkOrIntoAFolder) {
  TempDir dir;
  const std::string target = dir / "target";
  search_test::write_file(target, "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.log").c_str()), 0);
  log_panic(dir / "link.log", "/x", std::nullopt);
  EXPECT_EQ(read_file(target), "keep\n");
  search_test::make_dirs(dir / "folder.log");
  log_panic(dir / "folder.log", "/x", std::nullopt);  // no crash, nothing written
}

TEST(ProtectedTest, PanicsBecomeSnapshots) {
  install_panic_hook();
  EXPECT_EQ(protected_test([] { return true; }), Protected::Report);
  EXPECT_EQ(protected_test([] { return false; }), Protected::Skip);
  // Ordinary results must leave the slot empty, or a later panic could be described by a stale
  // snapshot.
  EXPECT_FALSE(take_panic_snapshot().has_value());

  EXPECT_EQ(protected_test([]() -> bool { panic("text payload"); }), Protected::Panicked);
  auto snap = take_panic_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->message, "text payload");
  EXPECT_NE(snap->location.find("panic_log_test.cpp:"), std::string::npos);
  EXPECT_FALSE(snap->backtrace.empty());
  EXPECT_FALSE(take_panic_snapshot().has_value());  // taking empties the slot

  // A bare throw does not pass through `panic`, so the snapshot has neither a text nor a place to
  // name.
  EXPECT_EQ(protected_test([]() -> bool { throw 3; }), Protected::Panicked);
  snap = take_panic_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->message, "<non-string panic payload>");
  EXPECT_EQ(snap->location, "<unknown>");
}

}  // namespace
