// The terminal command: the candidate programs, a program that does not start, and the
// local-only commands outside the local disk.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/app_terminal.hpp"
#include "app_update_harness.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

using test::Harness;

TEST(AppTerminal, CandidatesFollowTheSettingThenTheEnvironment) {
  auto programs = [](const std::vector<TerminalCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
      out.push_back(c.program);
    return out;
  };
  const std::vector<std::string> fixed = {"gnome-terminal", "ptyxis",     "konsole",
                                          "xfce4-terminal", "lxterminal", "mate-terminal",
                                          "xterm"};
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), fixed.begin(), fixed.end());
    return first;
  };
  EXPECT_EQ(programs(terminal_candidates("kitty", "foot", "gnome")),
            (std::vector<std::string>{"kitty"}));
  EXPECT_EQ(programs(terminal_candidates("", "foot", "gnome")), (std::vector<std::string>{"foot"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "Plasma")), with({"konsole"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "ubuntu")),
            with({"gnome-terminal", "ptyxis"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "sway")), fixed);
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, std::nullopt)), fixed);
}

TEST(AppTerminal, AConfiguredProgramThatDoesNotStartIsReportedAlone) {
  Harness h([](config::Config& c) { c.terminal_command = "no-such-terminal-program"; });
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  ASSERT_TRUE(h.app.dialog.has_value());
  const auto& alert = std::get<AlertDialog>(*h.app.dialog);
  EXPECT_EQ(alert.title, "Cannot open terminal");
  EXPECT_TRUE(alert.body.starts_with("Failed to launch 'no-such-terminal-program': "))
      << alert.body;
}

TEST(AppTerminal, AStartedTerminalRunsInTheFolder) {
  Harness h([](config::Config& c) { c.terminal_command = "/bin/sh"; });
  // /bin/sh with no arguments reads the null device and ends at once; it is started, so no alert.
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  EXPECT_FALSE(h.app.dialog.has_value());
}

TEST(AppTerminal, OutsideTheLocalDiskTheLocalOnlyCommandsSaySo) {
  Harness h;
  h.app.panel_mut(LEFT).vfs = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  for (auto id : {cmd::CommandId::OpenTerminal, cmd::CommandId::FileProperties}) {
    h.app.dialog.reset();
    h.exec.run(h.app.run_command(cmd::Command(id)));
    ASSERT_TRUE(h.app.dialog.has_value());
    EXPECT_EQ(std::get<AlertDialog>(*h.app.dialog).title, "Not supported");
  }
}

}  // namespace
}  // namespace plimbar::app
