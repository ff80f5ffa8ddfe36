#pragma once
// A window state for the connection, share, bookmark and password tests: real settings in a
// temporary home, the real plugins linked into a temporary program folder, and the tasks run by
// hand through the real update step.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"

namespace plimbar::app::test {

namespace fs = std::filesystem;

// The standard output of `command` run through the shell, and whether it exited 0.
inline std::pair<std::string, bool> capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {{}, false};
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), n);
  return {out, ::pclose(pipe.release()) == 0};
}

class Window {
 public:
  testing::TempDir dir;
  testing::ScopedEnv env;
  fs::path left, right, settings;
  ManualClock clock;
  ManualExecutor<AppMessage> exec{clock};
  App app;

  // `plugins` names the build's plugins that the program folder holds.
  explicit Window(std::initializer_list<const char*> plugins,
                  const std::function<void(config::Config&)>& adjust = {}) {
    env.set("HOME", (dir.path() / "home").string());
    fs::create_directories(dir.path() / "home");
    left = dir.path() / "left";
    right = dir.path() / "right";
    fs::create_directories(left);
    fs::create_directories(right);
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "plugins");
    // Real folders holding links to the build's files: discovery does not enter linked folders.
    for (const char* name : plugins) {
      fs::create_directory(bin / "plugins" / name);
      for (const auto& file : fs::directory_iterator(fs::path(PLIMBAR_PLUGIN_DIR) / name))
        fs::create_symlink(file.path(), bin / "plugins" / name / file.path().filename());
    }
    settings = dir.path() / "conf" / "config.toml";
    config::Config c = config::Config::defaults();
    c.left_tabs = {left.string()};
    c.right_tabs = {right.string()};
    c.auto_check_updates = false;
    if (adjust) adjust(c);
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << config::render_config(c);
    InitOptions o;
    o.settings_path = settings;
    o.plugin_dir = bin;
    o.user_plugins_dir = dir.path() / "user-plugins";
    auto [a, task] = App::init(o, app::Services::of_process());
    app = std::move(a);
    exec.run(std::move(task));
    settle();
    advance(CONFIG_SAVE_INTERVAL);
    settle();
  }
  ~Window() {
    if (app.plugin_hosts) app.plugin_hosts->shutdown_all_plugins();
  }

  void send(AppMessage m) { exec.run(app.update(std::move(m))); }
  void dialog(DialogMessage m) { send(msg::Dialog{std::move(m)}); }
  void command(cmd::CommandId id) {
    cmd::Command c;
    c.id = id;
    send(msg::Command{c});
  }
  void settle() {
    exec.settle([this](AppMessage m) { return app.update(std::move(m)); });
  }
  void advance(std::chrono::milliseconds d) {
    for (auto& m : exec.advance(d))
      exec.run(app.update(std::move(m)));
  }
  // Lets the pending configuration save happen and returns the file as written.
  config::Config saved() {
    advance(CONFIG_SAVE_INTERVAL);
    settle();
    return config::Config::load(settings);
  }

  template <class T>
  T* open() {
    return app.dialog ? std::get_if<T>(&*app.dialog) : nullptr;
  }
  const panel::PanelState& active() const { return app.panel(app.active_side); }
  std::vector<std::string> names(Side side) const {
    std::vector<std::string> out;
    for (const auto& e : app.panel(side).entries)
      out.push_back(e.name);
    return out;
  }
  bool lists(Side side, const std::string& name) const {
    for (const auto& e : app.panel(side).entries)
      if (e.name == name) return true;
    return false;
  }
};

}  // namespace plimbar::app::test
