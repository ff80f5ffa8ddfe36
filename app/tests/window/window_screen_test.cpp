// The real program on a virtual X server: started with a home folder whose settings point the
// two panels at two folders of distinctive names, it must draw a window in which a screenshot
// shows each folder's names in its own half, and end with status 0 when asked to close.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "testkit/testkit.hpp"
#include "x_session.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plimbar::testing::Child;
using plimbar::testing::child_env;
using plimbar::testing::have_tool;
using plimbar::testing::run_shell;
using plimbar::testing::shell_word;
using plimbar::testing::start_xvfb;
using plimbar::testing::TempRoot;

bool contains(const std::string& text, const std::string& word) {
  return text.find(word) != std::string::npos;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Whether OCR text holds the word, allowing a misread letter or two (O for D and the like).
bool reads(const std::string& text, const std::string& word) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of(" \t\n", start);
    const std::string token = text.substr(start, end == std::string::npos ? end : end - start);
    if (!token.empty() && edit_distance(token, word) <= 2) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST(WindowOnScreen, BothPanelsShowTheirFoldersAndTheProgramClosesCleanly) {
  for (const char* tool : {"Xvfb", "xwd", "convert", "tesseract"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";

  const testkit::TempDir tmp("plimbar-screen");
  const fs::path root = tmp.path();

  const fs::path left = root / "left", right = root / "right", home = root / "home";
  fs::create_directories(left / "ALPHAFOLDER");
  std::ofstream(left / "BRAVOFILE.txt") << "b";
  fs::create_directories(right / "DELTAFOLDER");
  std::ofstream(right / "CHARLIEFILE.txt") << "c";
  fs::create_directories(home / ".config" / "plimbar");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  config::Config c = config::Config::defaults();
  c.left_tabs = {left.string()};
  c.right_tabs = {right.string()};
  c.auto_check_updates = false;
  std::ofstream(home / ".config" / "plimbar" / "config.toml") << config::render_config(c);

  auto [xvfb, display] = start_xvfb();
  ASSERT_FALSE(display.empty()) << "Xvfb reported no display";

  Child program({std::string(PLIMBAR_BIN_DIR) + "/plimbar", "--ignored-argument"},
                child_env({"HOME=" + home.string(), "DISPLAY=" + display,
                           "XDG_RUNTIME_DIR=" + (root / "run").string()}));
  ASSERT_GT(program.pid(), 0);

  // Screenshots until both halves read right (the window opens at 1100 pixels wide at the
  // top left corner, each panel taking half of it), for at most 90 seconds.
  const std::string shot = (root / "screen.png").string();
  const auto half = [&](int x) {
    return run_shell(
        "convert " + shot + " -crop 550x800+" + std::to_string(x) +
        "+0 -resize 200% png:- | OMP_THREAD_LIMIT=1 tesseract stdin stdout 2>/dev/null");
  };
  std::string left_text, right_text;
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(program.wait_exit(0ms).has_value()) << "plimbar ended early";
    std::this_thread::sleep_for(300ms);
    run_shell("xwd -root -silent -display " + display + " | convert xwd:- " + shot);
    left_text = half(0);
    right_text = half(550);
    seen = reads(left_text, "ALPHAFOLDER") && reads(left_text, "BRAVOFILE") &&
           reads(right_text, "DELTAFOLDER") && reads(right_text, "CHARLIEFILE");
  }
  EXPECT_TRUE(seen) << "left half read:\n" << left_text << "\nright half read:\n" << right_text;
  EXPECT_FALSE(reads(left_text, "CHARLIEFILE"));
  EXPECT_FALSE(reads(right_text, "BRAVOFILE"));
  // Not a blank screen: a drawn window has many colours.
  const std::string colours = run_shell("convert " + shot + " -format %k info:");
  EXPECT_GT(std::atoi(colours.c_str()), 16) << colours;

  // Closing as the session does at logout: the program leaves with status 0.
  program.signal(SIGTERM);
  auto status = program.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "plimbar did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  xvfb->signal(SIGTERM);
  xvfb->wait_exit(10s);
}

// Without a display to show the window on, whether none is named or the one named does not
// answer, the program writes "Error: " and the error chain to standard error and ends with
// status 1: no abort, no crash report.
TEST(WindowOnScreen, NoReachableDisplayEndsWithStatusOneAndTheErrorChain) {
  if (fs::exists("/tmp/.X11-unix/X987")) GTEST_SKIP() << "an X server listens on :987";
  TempRoot root;
  const fs::path home = root.path / "home", run = root.path / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::string exe = std::string(PLIMBAR_BIN_DIR) + "/plimbar";
  struct Case {
    std::string display;  // the DISPLAY entry, or "" for none
    std::string cause;    // a line of the chain
  };
  const Case cases[] = {
      {"DISPLAY=:987", "could not connect to display :987"},
      {"", "no display server to connect to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    std::string command = "env -i PATH=/usr/bin:/bin HOME=" + shell_word(home.string()) +
                          " XDG_RUNTIME_DIR=" + shell_word(run.string()) + " " + c.display + " " +
                          shell_word(exe) + " </dev/null 2>&1 >/dev/null; echo status=$?";
    const std::string out = run_shell(command);
    // The log lines written to the console come first.
    EXPECT_TRUE(contains(out, "Error: GUI application failed\n\nCaused by:\n    ")) << out;
    EXPECT_TRUE(contains(out, c.cause)) << out;
    EXPECT_TRUE(out.ends_with("\nstatus=1\n")) << out;
    std::error_code ec;
    const fs::path crashes = home / ".local" / "share" / "plimbar" / "crashes";
    EXPECT_TRUE(!fs::exists(crashes) || fs::is_empty(crashes, ec)) << crashes;
  }
}

// With the single-instance setting in a packaged run, a second launch hands over to the window
// that runs and ends with status 0; the first keeps running and removes its socket when it ends.
TEST(WindowOnScreen, ASecondLaunchHandsOverToTheRunningWindow) {
  if (!have_tool("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh)";
  TempRoot root;
  const fs::path home = root.path / "home", run = root.path / "run";
  fs::create_directories(home / ".config" / "plimbar");
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  config::Config c = config::Config::defaults();
  c.left_tabs = {home.string()};
  c.right_tabs = {home.string()};
  c.auto_check_updates = false;
  c.single_instance = true;
  std::ofstream(home / ".config" / "plimbar" / "config.toml") << config::render_config(c);

  auto [xvfb, display] = start_xvfb();
  ASSERT_FALSE(display.empty()) << "Xvfb reported no display";
  const auto env =
      child_env({"HOME=" + home.string(), "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + run.string(),
                 "APPIMAGE=" + (root.path / "Plimbar.AppImage").string()});
  const std::string exe = std::string(PLIMBAR_BIN_DIR) + "/plimbar";
  const fs::path socket = run / "plimbar" / "instance.sock";

  Child first({exe}, env);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket)) << "the first launch did not take the socket";

  Child second({exe}, env);
  auto second_status = second.wait_exit(30s);
  ASSERT_TRUE(second_status.has_value()) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*second_status));
  EXPECT_EQ(WEXITSTATUS(*second_status), 0);
  bool logged = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home / ".local", ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    logged = logged || contains(text, "exiting: another instance owns the window");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first window ended";

  first.signal(SIGTERM);
  auto status = first.wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(fs::exists(socket));
  xvfb->signal(SIGTERM);
  xvfb->wait_exit(10s);
}

}  // namespace
}  // namespace plimbar::app
