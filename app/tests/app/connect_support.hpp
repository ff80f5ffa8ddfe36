#pragma once
// A window state for the connection, share, bookmark and password tests: real settings in a
// temporary home, the real plugins linked into a temporary program folder, and the tasks run by
// hand through the real update step.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app_harness.hpp"

namespace plimbar::app::test {

namespace fs = std::filesystem;

class Window : public AppHarness {
 public:
  // `plugins` names the build's plugins that the program folder holds.
  explicit Window(std::initializer_list<const char*> plugins,
                  const std::function<void(config::Config&)>& adjust = {})
      : AppHarness(options(plugins, adjust)) {}
  ~Window() {
    if (app.plugins.hosts) app.plugins.hosts->shutdown_all_plugins();
  }

  void dialog(DialogMessage m) { dialog_msg(std::move(m)); }
  template <class T>
  T* open() {
    return dialog_as<T>();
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

 private:
  static HarnessOptions options(std::initializer_list<const char*> plugins,
                                const std::function<void(config::Config&)>& adjust) {
    HarnessOptions o;
    o.home = "home";
    o.config = adjust;
    o.prepare = [names = std::vector<std::string>(plugins.begin(), plugins.end())](AppHarness& h) {
      const fs::path bin = h.dir.path() / "bin";
      fs::create_directories(bin / "plugins");
      // Real folders holding links to the build's files: discovery does not enter linked
      // folders.
      for (const auto& name : names) {
        fs::create_directory(bin / "plugins" / name);
        for (const auto& file : fs::directory_iterator(fs::path(PLIMBAR_PLUGIN_DIR) / name))
          fs::create_symlink(file.path(), bin / "plugins" / name / file.path().filename());
      }
    };
    o.write_first_save = true;
    return o;
  }
};

}  // namespace plimbar::app::test
