// The terminal command: the candidate programs, a program that does not start, and the
// local-only commands outside the local disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/app_state.hpp"
#include "app/app_terminal.hpp"
#include "app_update_harness.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

using test::Harness;
namespace fs = std::filesystem;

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
  ASSERT_TRUE(h.app.dialogs.current.has_value());
  const auto& alert = std::get<AlertDialog>(*h.app.dialogs.current);
  EXPECT_EQ(alert.title, "Cannot open terminal");
  EXPECT_TRUE(alert.body.starts_with("Failed to launch 'no-such-terminal-program': "))
      << alert.body;
}

TEST(AppTerminal, AStartedTerminalRunsInTheFolder) {
  Harness h([](config::Config& c) { c.terminal_command = "/bin/sh"; });
  // /bin/sh with no arguments reads the null device and ends at once; it is started, so no alert.
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  EXPECT_FALSE(h.app.dialogs.current.has_value());
}

// The shown folder vanished: the message keeps its form, names the program that would have
// started, and gives the folder's error instead of blaming the program.
TEST(AppTerminal, AVanishedFolderIsReportedAsTheFolders) {
  struct Case {
    std::string setting;
    std::optional<std::string> terminal_env;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"/bin/sh", std::nullopt, "Failed to launch '/bin/sh': "},
      {"", "/bin/sh", "Failed to launch '/bin/sh' (from $TERMINAL): "},
      {"", std::nullopt, "Failed to launch 'xterm': "},
  };
  for (const Case& c : cases) {
    Harness h([&](config::Config& cfg) { cfg.terminal_command = c.setting; });
    // Of the usual terminals only a stand-in xterm is on PATH.
    const fs::path bin = h.dir.path() / "bin";
    fs::create_directories(bin);
    test::write(bin / "xterm", "#!/bin/sh\n");
    fs::permissions(bin / "xterm", fs::perms::owner_all);
    h.env.set("PATH", bin.string());
    h.env.set("TERMINAL", c.terminal_env);
    h.env.set("DESKTOP_SESSION", std::nullopt);
    fs::remove_all(h.left);
    h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
    ASSERT_TRUE(h.app.dialogs.current.has_value()) << c.start;
    EXPECT_EQ(std::get<AlertDialog>(*h.app.dialogs.current).body,
              c.start + h.left.string() + ": No such file or directory (os error 2)");
  }
}

// An empty PATH entry is not the current folder, which for the terminal is the shown one: a
// program there named like a terminal is not started.
TEST(AppTerminal, AnEmptyPathEntryDoesNotReachTheShownFolder) {
  Harness h;
  test::write(h.left / "xterm", "#!/bin/sh\n");
  fs::permissions(h.left / "xterm", fs::perms::owner_all);
  h.env.set("PATH", ":" + (h.dir.path() / "no-such-bin").string() + "::");
  h.env.set("TERMINAL", std::nullopt);
  h.env.set("DESKTOP_SESSION", std::nullopt);
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  // The planted program was not started: no terminal was found.
  ASSERT_TRUE(h.app.dialogs.current.has_value());
  EXPECT_EQ(std::get<AlertDialog>(*h.app.dialogs.current).body,
            "No terminal emulator found. Set one in Settings \u2192 General.");
}

TEST(AppTerminal, OutsideTheLocalDiskTheLocalOnlyCommandsSaySo) {
  Harness h;
  h.app.panel_mut(LEFT).vfs = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  for (auto id : {cmd::CommandId::OpenTerminal, cmd::CommandId::FileProperties}) {
    h.app.dialogs.current.reset();
    h.exec.run(h.app.run_command(cmd::Command(id)));
    ASSERT_TRUE(h.app.dialogs.current.has_value());
    EXPECT_EQ(std::get<AlertDialog>(*h.app.dialogs.current).title, "Not supported");
  }
}

}  // namespace
}  // namespace plimbar::app
