/*
 * Runs short scripts through run_child and checks what it hands back: both output streams, the
 * wait status and, for a program that cannot be started, the system's error text. exit_status_text
 * turns the wait status into words, and utf8_lossy is checked separately on broken byte sequences.
 */
#include "plimbar/utf8.hpp"
#include "util/child_process.hpp"

#include <gtest/gtest.h>

using plimbar::utf8_lossy;
using plimbar::util::exit_status_text;
using plimbar::util::run_child;

TEST(ChildProcess, BothStreamsReadToTheEndAndStatusText) {
  struct Case {
    const char* script;
    const char* status;
  };
  // The shell sends the signal to itself, so the wait status reports a signal and not an exit
  // code.
  for (const Case& c : {Case{"exit 0", "exit status: 0"}, Case{"exit 3", "exit status: 3"},
                        Case{"kill -SEGV $$", "signal: 11 (SIGSEGV)"},
                        Case{"kill -KILL $$", "signal: 9 (SIGKILL)"}}) {
    auto r = run_child("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(r) << r.error();
    std::string text = exit_status_text(r->wait_status);
    // A dumped core adds its note; whether one is written depends on the machine's limits.
    if (text.ends_with(" (core dumped)")) text.resize(text.size() - 14);
    EXPECT_EQ(text, c.status) << c.script;
    EXPECT_EQ(r->success(), std::string(c.script) == "exit 0");
  }
  // Large output on both streams at once: neither pipe may fill up and stall the child.
  auto r = run_child("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

TEST(ChildProcess, InputIsTheNullDeviceAndArgumentsStayWhole) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". cat ends at once because its
  // input is empty.
  auto r = run_child("/bin/sh", {"-c", "cat; printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b|$HOME|;|");
  auto tty = run_child("/bin/sh", {"-c", "readlink /proc/self/fd/0"});
  ASSERT_TRUE(tty);
  EXPECT_EQ(tty->out, "/dev/null\n");
}

TEST(ChildProcess, MissingProgramGivesTheSystemError) {
  auto r = run_child("plimbar-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, LossyUtf8) {
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A character cut short gives one replacement character, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
}
