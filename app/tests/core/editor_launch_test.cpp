/*
 * Tests how an editor command line is split into words and how those words become a running
 * process. The splitting table is checked twice: against split_command_words and, for the rows
 * that allow it, against /bin/sh itself. The launch tests start small programs through
 * launch_editor and watch them from outside, through a record file the program writes and through
 * its /proc entry. The launched program runs on its own, so both kinds of watching poll with a
 * time limit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "editor/command_words.hpp"
#include "editor/editor_launch.hpp"
#include "test_env.hpp"

namespace {

using plimbar::editor::EditorLaunchFailure;
using plimbar::editor::launch_editor;
using plimbar::editor::split_command_words;
using plimbar::testing::TempDir;
using Words = std::vector<std::string>;

struct SplitCase {
  std::string line;
  std::optional<Words> words;  // nothing: a parse error
  bool ask_sh;  // /bin/sh splits it the same way: no expansions, no trailing backslash, and no
                // bare newline (which ends a shell command but only separates words here)
};

// The words /bin/sh makes of `line`, or nothing when it reports a syntax error.
std::optional<Words> sh_words(const std::string& line) {
  TempDir dir;
  const auto script = dir.path() / "s.sh";
  // `set --` takes the words as positional parameters even when one starts with a dash, and printf
  // ends each with a NUL, so empty words and words with spaces survive. A trailing backslash in
  // `line` would join the next script line to it. The temporary stream closes at the end of this
  // statement, so the script is complete before sh reads it.
  std::ofstream(script) << "set -- " << line << "\nfor a; do printf '%s\\0' \"$a\"; done\n";
  const auto out_path = dir.path() / "out";
  const std::string cmd =
      "/bin/sh '" + script.string() + "' > '" + out_path.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out_path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  Words words;
  std::size_t start = 0;
  // For `'' "" e` the output is NUL NUL e NUL, which gives two empty words and then e. Empty
  // output gives an empty list, which is not the same as nothing.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      words.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return words;
}

TEST(CommandWords, SplitTableMatchesTheShell) {
  // An empty line is a valid split into no words, while an open quote is an error. `#` starts a
  // comment only at the start of a word, so `a#b` and `''#x` keep it.
  const std::vector<SplitCase> cases = {
      {"code --wait", Words{"code", "--wait"}, true},
      {"  a \t b\n c  ", Words{"a", "b", "c"}, false},
      {"\"/opt/My Editor/bin/edit\" -n", Words{"/opt/My Editor/bin/edit", "-n"}, true},
      {"edit # some words", Words{"edit"}, true},
      {"edit #c\nnext", Words{"edit", "next"}, false},
      {"a#b c", Words{"a#b", "c"}, true},
      {"''#x", Words{"#x"}, true},
      {"'a \"b\" \\c'", Words{"a \"b\" \\c"}, true},
      {"\"a\\\"b\\\\c\\$d\\`e\\xf\"", Words{"a\"b\\c$d`e\\xf"}, true},
      {"\"one\\\ntwo\"", Words{"onetwo"}, true},
      {"a\\ b c", Words{"a b", "c"}, true},
      {"ab\\\ncd", Words{"abcd"}, true},
      {"ab \\\n cd", Words{"ab", "cd"}, true},
      {"\\#x", Words{"#x"}, true},
      {"x'y'\"z\"w", Words{"xyzw"}, true},
      {"'' \"\" e", Words{"", "", "e"}, true},
      {"", Words{}, true},
      {"   ", Words{}, true},
      {"'open", std::nullopt, true},
      {"\"open", std::nullopt, true},
      {"edit\\", Words{"edit\\"}, false},
      {"\"a\\", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_words(c.line), c.words);
    if (c.ask_sh) {
      EXPECT_EQ(sh_words(c.line), c.words);
    }
  }
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool wait_for_file(const std::filesystem::path& p) {
  // 1000 tries with 10 ms pauses: gives up after about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once the process is gone and reaped: a zombie keeps its /proc entry.
bool wait_until_reaped(pid_t pid) {
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    if (!std::filesystem::exists(proc)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(EditorLaunch, StartsTheProgramDetachedWithThePathLast) {
  TempDir dir;
  const auto& d = dir.path();
  const auto editor = d / "my editor";
  // The script writes record.tmp and renames it, so the record appears only when complete. It
  // looks up its stream links before the braces redirect its output. The third field after the `)`
  // in stat is the process group.
  const auto record = d / "record";
  // Records its arguments, its process and group ids and where its standard streams point.
  std::ofstream(editor) << "#!/bin/sh\n"
                        << "r='" << record.string() << "'\n"
                        << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        << "{ printf '%s\\0' \"$@\"; echo; echo $$; "
                        << "sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3; "
                        << "echo \"$fds\"; } > \"$r.tmp\"\n"
                        << "mv \"$r.tmp\" \"$r\"\n";
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  const std::string file = "/tmp/a b.txt";
  // The quotes protect the space in the program's path. The file path is passed separately and
  // must arrive as one word despite its own space.
  const auto pid = launch_editor("'" + editor.string() + "' --wait  -n", file);
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(wait_for_file(record));
  std::istringstream in(read_all(record));
  std::string args, own_pid, group, in0, out1, err2;
  std::getline(in, args);
  std::getline(in, own_pid);
  std::getline(in, group);
  std::getline(in, in0);
  std::getline(in, out1);
  std::getline(in, err2);
  // The length is explicit because the text holds NULs: 7 bytes for --wait, 3 for -n and 13 for
  // the path, 23 in total.
  EXPECT_EQ(args, std::string("--wait\0-n\0/tmp/a b.txt\0", 23));
  // The returned pid must be the editor's own, not that of a process in between.
  EXPECT_EQ(own_pid, std::to_string(*pid));
  EXPECT_EQ(group, own_pid) << "the editor leads a process group of its own";
  EXPECT_NE(group, std::to_string(::getpgrp()));
  EXPECT_EQ(in0, "/dev/null");
  EXPECT_EQ(out1, "/dev/null");
  EXPECT_EQ(err2, "/dev/null");
  EXPECT_TRUE(wait_until_reaped(*pid)) << "the finished editor is left as a zombie";
}

TEST(EditorLaunch, FinishedEditorsLeaveNoZombies) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    auto pid = launch_editor("true", "/nonexistent");
    ASSERT_TRUE(pid.has_value());
    pids.push_back(*pid);
  }
  for (auto pid : pids)
    EXPECT_TRUE(wait_until_reaped(pid)) << pid;
}

TEST(EditorLaunch, Failures) {
  using Kind = EditorLaunchFailure::Kind;
  EXPECT_EQ(launch_editor("'open", "/tmp/x"),
            std::unexpected(EditorLaunchFailure{Kind::Parse, {}}));
  // A line without words and one with an empty program name count as parse errors too, like the
  // open quote.
  EXPECT_EQ(launch_editor(" \t ", "/tmp/x"), std::unexpected(EditorLaunchFailure{Kind::Parse, {}}));
  EXPECT_EQ(launch_editor("'' -n", "/tmp/x"),
            std::unexpected(EditorLaunchFailure{Kind::Parse, {}}));
  EXPECT_EQ(
      launch_editor("plimbar-no-such-editor-here --wait", "/tmp/x"),
      std::unexpected(EditorLaunchFailure{Kind::Run, "No such file or directory (os error 2)"}));
  TempDir dir;
  const auto not_exec = dir.path() / "plain";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  ::chmod(not_exec.c_str(), 0644);
  const auto r = launch_editor("'" + not_exec.string() + "'", "/tmp/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Run);
  // Root may run what has no execute bit only when some bit is set; the text names the errno.
  EXPECT_EQ(r.error().error, "Permission denied (os error 13)");
}

}  // namespace
