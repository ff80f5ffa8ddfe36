/*
 * Starts a real App on a temporary folder and lets a test drive it by hand. The constructor lays
 * out folders and settings, calls App::init and settles the first task. From then on messages go
 * through update(), and the tasks it returns go back to the manual executor, so work and timers
 * move only when a test asks. The free functions below handle files and shell commands.
 */
#include "app_harness.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace plimbar::app::test {

AppHarness::AppHarness(const HarnessOptions& options) {
  // An empty name is handled apart because joining "" to a path would leave a trailing separator.
  const auto in_dir = [this](const std::string& rel) {
    return rel.empty() ? dir.path() : dir.path() / rel;
  };
  const fs::path home = in_dir(options.home);
  fs::create_directories(home);
  env.set("HOME", home.string());
  left = in_dir(options.left);
  right = in_dir(options.right);
  fs::create_directories(left);
  fs::create_directories(right);
  for (const auto& f : options.folders)
    fs::create_directories(in_dir(f));
  // `left`, `right` and HOME are set by now, but `settings` is still empty and `app` not yet
  // initialised.
  if (options.prepare) options.prepare(*this);

  settings = dir.path() / "conf" / "config.toml";
  config::Config c = config::Config::defaults();
  c.left_tabs = {left.string()};
  c.right_tabs = {right.string()};
  c.auto_check_updates = false;
  if (options.window_width) c.window_width = *options.window_width;
  if (options.split_ratio) c.split_ratio = *options.split_ratio;
  // Runs last, so it can override the tabs, width and split set above.
  if (options.config) options.config(c);
  fs::create_directories(settings.parent_path());
  // The temporary stream closes at the end of this statement, so the file is written out before
  // App::init gets its path.
  std::ofstream(settings) << config::render_config(c);

  InitOptions o;
  o.settings_path = settings;
  // Joining an absolute path replaces the left side: "/opt/p" stays "/opt/p".
  o.plugin_dir = dir.path() / (options.plugin_dir.empty() ? fs::path("bin") : options.plugin_dir);
  o.user_plugins_dir = dir.path() / "user-plugins";
  auto [a, task] = App::init(o, app::Services::of_process());
  app = std::move(a);
  if (options.before_start) options.before_start(*this);
  exec.run(std::move(task));
  settle();
  if (options.write_first_save) flush_saves();
}

AppTask AppHarness::update(AppMessage m) {
  if (observe) observe(m);
  return app.update(std::move(m));
}

void AppHarness::settle() {
  exec.settle([this](AppMessage m) { return update(std::move(m)); });
}

void AppHarness::advance(std::chrono::milliseconds d) {
  for (auto& m : exec.advance(d))
    exec.run(update(std::move(m)));
}

void AppHarness::flush_saves() {
  advance(CONFIG_SAVE_INTERVAL);
  settle();
}

config::Config AppHarness::saved() {
  flush_saves();
  return config::Config::load(settings);
}

void AppHarness::run_job(std::size_t index) {
  for (AppMessage& m : exec.run_job(index))
    send(std::move(m));
}

bool AppHarness::focus_requested() const {
  return std::any_of(app.window_requests.begin(), app.window_requests.end(), [](const auto& r) {
    return std::holds_alternative<request::FocusDialogInput>(r);
  });
}

std::string read(const fs::path& p) {
  return testkit::try_read_file(p).value_or(std::string());
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::string, bool> capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {{}, false};
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), n);
  // release() keeps the deleter from closing the pipe twice. pclose() gives a wait status, so
  // `exit 3` is nonzero too.
  return {out, ::pclose(pipe.release()) == 0};
}

}  // namespace plimbar::app::test
