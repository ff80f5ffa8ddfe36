// A real ZIP archive opened in a panel through the real zipwell plugin: a folder inside it shown
// in the other panel is listed there through the archive, and the saved tabs reopen it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "runtime/executor.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const panel::PanelState& p) {
  std::vector<std::string> out;
  for (const auto* e : p.visible_entries())
    out.push_back(e->name);
  return out;
}

struct Session {
  ManualClock clock;
  ManualExecutor<AppMessage> exec{clock};
  App app;

  explicit Session(const InitOptions& o) {
    auto [a, task] = App::init(o);
    app = std::move(a);
    exec.run(std::move(task));
    settle();
  }
  void settle() {
    exec.settle([this](AppMessage m) { return app.update(std::move(m)); });
  }
  void command(cmd::CommandId id) {
    exec.run(app.update(msg::Command{cmd::Command(id)}));
    settle();
  }
  void open(Side side, const std::string& name) {
    app.active_side = side;
    app.panel_mut(side).select_by_name(name);
    command(cmd::CommandId::OpenDirectory);
  }
};

TEST(WindowArchive, AFolderInsideAnArchiveGoesToTheOtherPanelWithItsStore) {
  const fs::path built = fs::path(PLIMBAR_PLUGIN_DIR) / "zipwell" / "zipwell";
  if (!fs::exists(built)) GTEST_SKIP() << "zipwell is not built";
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";

  std::string tmpl = (fs::temp_directory_path() / "plimbar-archive-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  ::setenv("HOME", root.c_str(), 1);

  // The program folder with the plugin, its manifest written the way installation does.
  const fs::path plugin = root / "bin" / "plugins" / "zipwell" / "zipwell";
  fs::create_directories(plugin.parent_path());
  fs::copy_file(built, plugin);
  ASSERT_EQ(std::system(("'" + plugin.string() + "' >/dev/null 2>&1").c_str()), 0);

  const fs::path left = root / "left", right = root / "right", src = root / "src";
  fs::create_directories(left);
  fs::create_directories(right);
  fs::create_directories(src / "docs" / "inner");
  std::ofstream(src / "docs" / "inner" / "only-in-archive.txt") << "x";
  std::ofstream(src / "docs" / "readme") << "r";
  ASSERT_EQ(std::system(
                ("cd '" + src.string() + "' && zip -qr '" + (left / "pack.zip").string() + "' docs")
                    .c_str()),
            0);

  config::Config c = config::Config::defaults();
  c.left_tabs = {left.string()};
  c.right_tabs = {right.string()};
  c.auto_check_updates = false;
  const fs::path settings = root / "conf" / "config.toml";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << config::render_config(c);
  InitOptions o;
  o.settings_path = settings;
  o.plugin_dir = root / "bin";
  o.user_plugins_dir = root / "user-plugins";

  std::string saved_right;
  {
    Session run(o);
    run.open(LEFT, "pack.zip");
    ASSERT_EQ(names(run.app.panel(LEFT)), (std::vector<std::string>{"docs"}));
    run.open(LEFT, "docs");
    run.app.panel_mut(LEFT).select_by_name("inner");
    run.command(cmd::CommandId::OpenInOtherPanel);

    const auto& other = run.app.panel(RIGHT);
    EXPECT_EQ(run.app.active_side, RIGHT);
    EXPECT_EQ(other.vfs, run.app.panel(LEFT).vfs);
    EXPECT_EQ(names(other), (std::vector<std::string>{"only-in-archive.txt"}));
    EXPECT_FALSE(other.error.has_value()) << other.error.value_or("");
    saved_right = run.app.config.right_tabs.at(0);
  }
  EXPECT_EQ(saved_right, (left / "pack.zip").string() + "/docs/inner");

  // Started again from the saved tabs, the right side reopens the folder inside the archive.
  {
    auto cfg = config::Config::load(settings);
    cfg.right_tabs = {saved_right};
    std::ofstream(settings) << config::render_config(cfg);
    Session run(o);
    EXPECT_EQ(names(run.app.panel(RIGHT)), (std::vector<std::string>{"only-in-archive.txt"}));
    EXPECT_NE(run.app.panel(RIGHT).vfs->scheme(), "file");
    // Leaving it goes back to the folder that holds the archive.
    for (int i = 0; i < 3; ++i)
      run.exec.run(run.app.update(msg::Panel{RIGHT, panel::msg::GoToParent{}}));
    run.settle();
    EXPECT_EQ(run.app.panel(RIGHT).path, left.string());
  }
}

}  // namespace
}  // namespace plimbar::app
