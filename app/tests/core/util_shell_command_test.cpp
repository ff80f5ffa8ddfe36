// The shell line's command runner through the real /bin/sh, and the quoting of inserted paths
// checked against the shells that read it.
#include "util/shell_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "editor/editor_launch.hpp"
#include "test_env.hpp"
#include "util/child_process.hpp"

namespace plimbar::util {
namespace {

namespace fs = std::filesystem;

// Output and error text come back as one string, and a failing status is added on a line of its
// own. Success without output gives no value at all, not an empty string.
TEST(ShellCommand, OutputAndExitStatusThroughTheRealShell) {
  testing::TempDir dir;
  struct Case {
    const char* line;
    std::optional<std::string> output;
  };
  // The status line gets a newline in front only where one is needed: "x\n" already ends its line,
  // "no end" does not, and "exit 1" printed nothing. The byte 0xFF is not UTF-8 and comes back as
  // the replacement character.
  const std::vector<Case> cases = {
      {"printf a; printf b >&2", "ab"},
      {"exit 1", "(exit exit status: 1)"},
      {"echo x; exit 3", "x\n(exit exit status: 3)"},
      {"printf 'no end'; exit 2", "no end\n(exit exit status: 2)"},
      {"true", std::nullopt},
      {"kill -TERM $$", "(exit signal: 15 (SIGTERM))"},
      {"pwd", dir.path().string() + "\n"},
      {"printf '\\377ok'", "\xEF\xBF\xBDok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_shell_command(c.line, dir.path().string()), c.output) << c.line;
}

TEST(ShellCommand, AMissingFolderIsAFailureToRun) {
  testing::TempDir dir;
  const auto out = run_shell_command("touch should-not-exist", (dir.path() / "gone").string());
  EXPECT_EQ(out, "failed to run: No such file or directory (os error 2)");
  // The command must not run in some other folder instead, neither the parent nor the test's
  // current one.
  EXPECT_FALSE(fs::exists(dir.path() / "should-not-exist"));
  EXPECT_FALSE(fs::exists("should-not-exist"));
}

TEST(ShellCommand, OutputBeyondTheCapIsReadAndDroppedWithANote) {
  testing::TempDir dir;
  const auto out = run_shell_command("head -c 100M /dev/zero; echo done >&2", dir.path().string());
  ASSERT_TRUE(out);
  const std::size_t cap = SHELL_OUTPUT_CAP;
  // Checked before the split below, because substr throws when it starts behind the end.
  ASSERT_GT(out->size(), cap);
  EXPECT_EQ(out->substr(0, cap), std::string(cap, '\0'));
  const std::string tail = out->substr(cap);
  // head writes 100 * 2^20 = 104857600 bytes and echo adds the 5 of "done\n". With 16777216 kept,
  // 88080389 are reported as dropped.
  EXPECT_EQ(tail, "\n(output cut after 16777216 bytes; " +
                      std::to_string((std::size_t{100} << 20) + 5 - cap) +
                      " more bytes were dropped)");
  // A failing command keeps its status line before the note.
  const auto failed = run_shell_command("head -c 20 /dev/zero; exit 4", dir.path().string(), 8);
  // Here the cap is 8, so 12 of the 20 bytes are dropped. The zero bytes are built by count
  // because a literal would end at the first one.
  EXPECT_EQ(failed, std::string(8, '\0') +
                        "\n(exit exit status: 4)\n(output cut after 8 bytes; 12 more bytes "
                        "were dropped)");
}

// What each shell prints for `printf %s <quoted>` must be the original bytes.
TEST(ShellQuote, RowsReadBackByShAndPosixBash) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Text made only of harmless characters stays as it is, and anything else is put in single
  // quotes. A single quote inside closes the quotes, adds an escaped quote and opens them again:
  // it's becomes 'it'\''s'. Empty text needs '' or the argument would vanish. "-n" shows that
  // quoting does not protect against being read as an option.
  const std::vector<Case> cases = {
      {"", "''"},
      {"/tmp/plain", "/tmp/plain"},
      {"a-b_c@d+e:f,g.h/i", "a-b_c@d+e:f,g.h/i"},
      {"/tmp/a b", "'/tmp/a b'"},
      {"it's", "'it'\\''s'"},
      {"{a,b}", "'{a,b}'"},
      {"x{1..3}", "'x{1..3}'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"a;rm -rf b", "'a;rm -rf b'"},
      {"*.txt", "'*.txt'"},
      {"~user", "'~user'"},
      {"tab\there", "'tab\there'"},
      {"line\nbreak", "'line\nbreak'"},
      {"back\\slash", "'back\\slash'"},
      {"!bang", "'!bang'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"''", "''\\'''\\'''"},
      {"a=b", "'a=b'"},
      {"[x]?", "'[x]?'"},
      {"-n", "-n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
    for (const char* shell : {"sh", "bash"}) {
      std::vector<std::string> args;
      if (std::string(shell) == "bash") args.push_back("--posix");
      args.push_back("-c");
      // `%s` adds no newline, so the output can be compared byte for byte with the original text.
      args.push_back("printf %s " + shell_quote(c.text));
      auto r = run_child(shell, args);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->success()) << shell << ": " << c.text << ": " << r->err;
      EXPECT_EQ(r->out, c.text) << shell << ": " << shell_quote(c.text);
    }
  }
}

TEST(EditorPattern, MatchesAsTheEditorsSettingReadsThem) {
  struct Case {
    const char* pattern;
    const char* mime;
    bool match;
  };
  for (const Case& c :
       {Case{"*", "image/png", true}, Case{"*/*", "text/plain", true},
        Case{"text/*", "text/plain", true}, Case{"text/*", "TEXT/plain", false},
        Case{"text/*", "textual/x", false}, Case{"Text/Plain", "text/plain", true},
        Case{"text/plain", "text/plainer", false}, Case{"image/png", "image/jpeg", false}})
    EXPECT_EQ(editor::editor_pattern_matches(c.pattern, c.mime), c.match)
        << c.pattern << " " << c.mime;
}

}  // namespace
}  // namespace plimbar::util
