#pragma once
// The real program on its own virtual X server, driven from outside as a user would: a private
// home with its own XDG folders and settings, Xvfb on a free display, `plimbar` started from the
// build, keys and text sent with xdotool. No window manager runs, so the harness gives the
// window the keyboard focus itself before every key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace plimbar::testing {

namespace xs_detail {
namespace fs = std::filesystem;
}

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell pipeline.
inline std::string run_shell(const std::string& command) {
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

// A word for a shell command line, quoted so that nothing in it is interpreted.
inline std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process without the variables that would steer the program
// elsewhere, plus `extra`.
inline std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  static const std::vector<std::string> dropped = {
      "QT_QPA_PLATFORM", "DISPLAY",         "WAYLAND_DISPLAY",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_STATE_HOME",
      "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR", "HOME",
      "APPIMAGE",        "TERMINAL",        "XDG_CURRENT_DESKTOP"};
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string entry(*p);
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A virtual X server on a free display, which it reports through descriptor 3; the display
// is empty when it did not start.
inline std::pair<std::unique_ptr<Child>, std::string> start_xvfb() {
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

// The kit's temporary folder, its path as a field.
struct TempRoot : testkit::TempDir {
  std::filesystem::path path = testkit::TempDir::path();
  TempRoot() : testkit::TempDir("plimbar-x") {}
};

// Polls `done` every 50 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The program under test with two panel folders, `left` and `right`, made empty in a temp root.
// Typical use:
//   XSession x;                       // skips nothing itself: check `x.ready()` / `x.why`
//   std::ofstream(x.left / "a.txt") << "a";
//   ASSERT_TRUE(x.start()) << x.why;  // waits until both panels are listed
//   x.key("F7"); x.type("new"); x.key("Return");
//   EXPECT_TRUE(eventually([&] { return fs::is_directory(x.left / "new"); }));
class XSession {
 public:
  TempRoot root;
  std::filesystem::path home, left, right, config_dir, data_dir, state_dir, cache_dir, run_dir;
  // The settings written on start: panels on `left` and `right`, debug logging, no update check.
  config::Config config = config::Config::defaults();
  // Extra NAME=value entries of the program's environment (PATH for stand-in tools, say).
  std::vector<std::string> env;
  std::string display, why;
  // Whether start() writes `config` to config.toml; false keeps what an earlier run saved.
  bool write_config = true;

  XSession() {
    namespace fs = std::filesystem;
    home = root.path / "home";
    left = root.path / "left";
    right = root.path / "right";
    config_dir = home / ".config";
    data_dir = home / ".local" / "share";
    state_dir = home / ".local" / "state";
    cache_dir = home / ".cache";
    run_dir = root.path / "run";
    for (const auto& d :
         {left, right, config_dir / "plimbar", data_dir, state_dir, cache_dir, run_dir})
      fs::create_directories(d);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    config.left_tabs = {left.string()};
    config.right_tabs = {right.string()};
    config.auto_check_updates = false;
    config.log_level = "debug";
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  ~XSession() { stop(); }

  // Whether the tools the harness drives are installed.
  static bool tools_present() { return have_tool("Xvfb") && have_tool("xdotool"); }

  // Writes the settings, starts the X server and the program, and waits until its window
  // shows and both panels are listed. After stop(), start() runs the program again (set
  // `write_config` false first to keep the settings it saved). False with `why` set when any step
  // fails.
  bool start(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (write_config)
      std::ofstream(config_dir / "plimbar" / "config.toml") << config::render_config(config);
    const std::size_t left_before = listings(left), right_before = listings(right);
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
    };
    // Many sessions start their servers at once in a parallel test run, and now and then the
    // display one was given stops answering before the program reaches it (the program then
    // ends at once, having made no window): such a start is tried again on a fresh server.
    for (int attempt = 1;; ++attempt) {
      if (!start_program(extra_env())) return false;
      if (eventually([&] { return !find_window().empty() || ended(); }, left_ms()) && !ended())
        break;
      if (attempt == 3 || !ended()) return fail("no window appeared");
      stop();
    }
    window_ = find_window();
    if (!eventually([&] { return listings(left) > left_before && listings(right) > right_before; },
                    left_ms()))
      return fail("the panels were not listed; log:\n" + log_text());
    return true;
  }

  // The program's environment: its private home and folders, then `env`.
  std::vector<std::string> extra_env() const {
    std::vector<std::string> extra = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + config_dir.string(),
        "XDG_DATA_HOME=" + data_dir.string(),
        "XDG_STATE_HOME=" + state_dir.string(),
        "XDG_CACHE_HOME=" + cache_dir.string(),
        "XDG_RUNTIME_DIR=" + run_dir.string(),
    };
    extra.insert(extra.end(), env.begin(), env.end());
    return extra;
  }

  // The program's process id (-1 before start).
  pid_t pid() const { return program_ ? program_->pid() : -1; }

  // Whether the program has ended (it is reaped then).
  bool ended() { return program_ && program_->wait_exit(std::chrono::milliseconds(0)); }

  // The program's exit status once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return program_ ? program_->wait_exit(limit) : std::nullopt;
  }

  // Key names as xdotool spells them, each a separate argument: "F5", "ctrl+t", "Return".
  void key(const std::string& keys) {
    focus();
    xdotool("key --delay 60 " + keys);
    settle();
  }

  // Text typed into whatever holds the focus inside the window.
  void type(const std::string& text) {
    focus();
    xdotool("type --delay 30 -- " + shell_word(text));
    settle();
  }

  // Runs xdotool with this session's display; returns what it printed.
  std::string xdotool(const std::string& args) const {
    return run_shell("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null");
  }

  // Everything the program logged so far.
  std::string log_text() const {
    namespace fs = std::filesystem;
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data_dir / "plimbar" / "logs", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  // How many times the program has listed `folder` (its debug log lines
  // "folder listed path=<folder> entries=<n>").
  std::size_t listings(const std::filesystem::path& folder) const {
    const std::string text = log_text();
    const std::string needle = "folder listed path=" + folder.string() + " entries=";
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
      ++count;
    return count;
  }
  bool listed(const std::filesystem::path& folder) const { return listings(folder) > 0; }

  // Ends the program as the session does at logout, then the X server.
  void stop() {
    if (program_ && !ended()) {
      program_->signal(SIGTERM);
      program_->wait_exit(std::chrono::seconds(15));
    }
    program_.reset();
    if (xvfb_) {
      xvfb_->signal(SIGTERM);
      xvfb_->wait_exit(std::chrono::seconds(10));
      xvfb_.reset();
    }
  }

 private:
  std::unique_ptr<Child> xvfb_, program_;
  std::string window_;

  // A fresh X server and the program on it.
  bool start_program(std::vector<std::string> extra) {
    auto [server, number] = start_xvfb();
    xvfb_ = std::move(server);
    display = number;
    if (display.empty()) return fail("Xvfb reported no display");
    extra.push_back("DISPLAY=" + display);
    program_ = std::make_unique<Child>(
        std::vector<std::string>{std::string(PLIMBAR_BIN_DIR) + "/plimbar"}, child_env(extra));
    if (program_->pid() <= 0) return fail("plimbar did not start");
    return true;
  }

  bool fail(std::string text) {
    why = std::move(text);
    return false;
  }

  std::string find_window() const {
    if (!program_) return {};
    std::string out = xdotool("search --onlyvisible --pid " + std::to_string(program_->pid()));
    const auto end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(0, end);
  }

  // Without a window manager nobody gives the window the focus: the main window takes it
  // before every key (the program's dialogs are drawn inside it).
  void focus() {
    if (!window_.empty()) xdotool("windowfocus --sync " + window_);
  }

  // Lets the program take in what was sent before the next step looks or sends.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }
};

}  // namespace plimbar::testing
