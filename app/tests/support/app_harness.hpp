#pragma once
// The window state of the application tests: an App over a left and a right folder in a fresh
// temporary folder (HOME, unless told otherwise), a real config.toml written from the defaults,
// and its tasks run by hand on the manual executor and clock. Test files derive their own fixture
// from it with their files, settings and helpers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "runtime/executor.hpp"
#include "testkit/testkit.hpp"

namespace plimbar::app::test {

namespace fs = std::filesystem;

class AppHarness;

// What differs between the fixtures. Paths given as text are relative to the temporary folder,
// "" being the folder itself.
struct HarnessOptions {
  // The folders the two panels show; made (empty) before the start.
  std::string left = "left";
  std::string right = "right";
  // HOME; made when missing.
  std::string home;
  // More folders made before the start.
  std::vector<std::string> folders;
  // The program's folder, where plugins and helper programs are looked for, relative to the
  // temporary folder or absolute; empty: "bin".
  fs::path plugin_dir;
  // The window's width and the split between the panels, when a test counts pixels.
  std::optional<float> window_width;
  std::optional<float> split_ratio;
  // Changes to the settings written (panels on `left` and `right`, no update checks).
  std::function<void(config::Config&)> config;
  // Runs once the folders exist, before the settings are written: files, links, environment.
  std::function<void(AppHarness&)> prepare;
  // Runs between App::init and the first task of the state it made.
  std::function<void(AppHarness&)> before_start;
  // The first listings store the tabs: lets that save be written before the test begins.
  bool write_first_save = false;
};

class AppHarness {
 public:
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  fs::path left, right, settings;
  runtime::ManualClock clock;
  runtime::ManualExecutor<AppMessage> exec{clock};
  App app;
  // Sees every message before the update step handles it.
  std::function<void(const AppMessage&)> observe;

  explicit AppHarness(const HarnessOptions& options = {});
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // The update step, after `observe`.
  AppTask update(AppMessage m);
  void send(AppMessage m) { exec.run(update(std::move(m))); }
  void run(AppTask t) { exec.run(std::move(t)); }
  // Runs the waiting jobs and handles what they send until nothing is left.
  void settle();
  // Lets the timers due within `d` fire and handles their messages.
  void advance(std::chrono::milliseconds d);
  // Lets the throttled configuration save fall due and write.
  void flush_saves();
  // flush_saves(), then config.toml as read back.
  config::Config saved();
  // Runs the job at `index` and feeds what it sent back into the update step.
  void run_job(std::size_t index = 0);
  void command(cmd::CommandId id) { send(msg::Command{cmd::Command(id)}); }
  void dialog_msg(DialogMessage m) { send(msg::Dialog{std::move(m)}); }
  // Puts `side`'s cursor on `name`.
  void cursor_to(Side side, const std::string& name) { app.panel_mut(side).select_by_name(name); }
  // The open dialog as a T, or null.
  template <class T>
  T* dialog_as() {
    return app.dialogs.current ? std::get_if<T>(&*app.dialogs.current) : nullptr;
  }
  // Whether the window was asked to focus the dialog's input.
  bool focus_requested() const;
};

// The whole file, or "" when it cannot be read.
std::string read(const fs::path& p);
// Creates or truncates `p` (whose folder must exist) with `text`; a failure is left to the test.
void write(const fs::path& p, std::string_view text);
inline void touch(const fs::path& p, std::string_view text = "x") {
  write(p, text);
}
// The names in `folder` (not recursive), sorted.
std::vector<std::string> listing(const fs::path& folder);
// The standard output of `command` run through the shell, and whether it exited 0.
std::pair<std::string, bool> capture(const std::string& command);

}  // namespace plimbar::app::test
