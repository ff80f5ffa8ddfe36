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

extern char** environ;

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell pipeline.
std::string run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class Child {
 public:
  // Starts `argv` with `env`; `extra_fd`, when given, becomes descriptor 3 of the child.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        int extra_fd = -1) {
    std::vector<char*> a, e;
    for (const auto& s : argv)
      a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env)
      e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    if (::posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The wait status once the child ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process without the variables that would steer the program
// elsewhere, plus `extra`.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  static const std::vector<std::string> dropped = {
      "QT_QPA_PLATFORM", "DISPLAY",         "WAYLAND_DISPLAY",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_STATE_HOME",
      "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR", "HOME",
      "APPIMAGE"};
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string entry(*p);
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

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

// A virtual X server on a free display, which it reports through descriptor 3; the display
// is empty when it did not start.
std::pair<std::unique_ptr<Child>, std::string> start_xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  auto xvfb = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp"},
      child_env({}), fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
    char buf[32];
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return {std::move(xvfb), std::string()};
  return {std::move(xvfb), ":" + number.substr(0, number.find('\n'))};
}

// A temporary folder, removed with everything in it.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "plimbar-screen-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(WindowOnScreen, BothPanelsShowTheirFoldersAndTheProgramClosesCleanly) {
  for (const char* tool : {"Xvfb", "xwd", "convert", "tesseract"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";

  std::string tmpl = (fs::temp_directory_path() / "plimbar-screen-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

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
