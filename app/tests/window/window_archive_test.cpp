// Real archives opened in a panel through the real plugins, found the way the program finds
// them: by the manifests the build wrote beside them in its program folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "runtime/executor.hpp"
#include "testkit/testkit.hpp"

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
  runtime::ManualClock clock;
  runtime::ManualExecutor<AppMessage> exec{clock};
  App app;

  explicit Session(const InitOptions& o) {
    auto [a, task] = App::init(o, app::Services::of_process());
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

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A home folder with the two sides' folders and a settings file that opens them; the plugins
// are the ones the build left in its program folder, manifests and all.
struct Fixture {
  testkit::TempDir dir{"plimbar-archive"};
  fs::path root = dir.path(), left, right, src, settings;
  InitOptions options;

  Fixture() {
    ::setenv("HOME", root.c_str(), 1);
    left = root / "left";
    right = root / "right";
    src = root / "src";
    fs::create_directories(left);
    fs::create_directories(right);
    fs::create_directories(src / "docs" / "inner");
    std::ofstream(src / "docs" / "inner" / "only-in-archive.txt") << "x";
    std::ofstream(src / "docs" / "readme") << "r";
    config::Config c = config::Config::defaults();
    c.left_tabs = {left.string()};
    c.right_tabs = {right.string()};
    c.auto_check_updates = false;
    settings = root / "conf" / "config.toml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << config::render_config(c);
    options.settings_path = settings;
    options.plugin_dir = PLIMBAR_BIN_DIR;
    options.user_plugins_dir = root / "user-plugins";
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

// Every archive type opens as a folder with Enter, through the plugin the build registered:
// archives made here by the real tools, and RAR (which no free tool writes) from the repository.
TEST(WindowArchive, EveryArchiveTypeOpensAsAFolder) {
  Fixture f;
  const std::string docs = quoted(f.src) + " && ";
  struct Case {
    const char* file;
    std::string make;  // shell command that writes the archive; empty: copied from `fixture`
    fs::path fixture;
    std::vector<std::string> top;
    const char* folder;
    std::vector<std::string> inside;
  };
  const std::vector<std::string> docs_top{"docs"}, docs_inside{"inner", "readme"};
  auto tar = [&](const char* name, const char* compress) {
    return std::string("tar ") + compress + " -cf " + quoted(f.left / name) + " -C " +
           quoted(f.src) + " docs";
  };
  const std::vector<Case> cases = {
      {"pack.zip",
       "cd " + docs + "zip -qr " + quoted(f.left / "pack.zip") + " docs",
       {},
       docs_top,
       "docs",
       docs_inside},
      {"pack.tar", tar("pack.tar", ""), {}, docs_top, "docs", docs_inside},
      {"pack.tar.gz", tar("pack.tar.gz", "-z"), {}, docs_top, "docs", docs_inside},
      {"pack.tar.bz2", tar("pack.tar.bz2", "-j"), {}, docs_top, "docs", docs_inside},
      {"pack.tar.xz", tar("pack.tar.xz", "-J"), {}, docs_top, "docs", docs_inside},
      {"pack.tar.zst", tar("pack.tar.zst", "--zstd"), {}, docs_top, "docs", docs_inside},
      {"pack.7z",
       "cd " + docs + "7zz a -bd -y " + quoted(f.left / "pack.7z") + " docs >/dev/null",
       {},
       docs_top,
       "docs",
       docs_inside},
      {"disc.iso",
       "genisoimage -quiet -R -J -o " + quoted(f.left / "disc.iso") + " " + quoted(f.src),
       {},
       docs_top,
       "docs",
       docs_inside},
      {"old.rar",
       {},
       fs::path(PLIMBAR_SOURCE_DIR) / "plugins/rarwell/tests/data/rar/rar.rar",
       {"test.txt", "testdir", "testemptydir", "testlink"},
       "testdir",
       {"test.txt"}},
  };
  for (const Case& c : cases) {
    if (c.make.empty()) {
      fs::copy_file(c.fixture, f.left / c.file);
    } else {
      ASSERT_EQ(run(c.make), 0) << c.make;
    }
  }

  Session session(f.options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    session.open(LEFT, c.file);
    const auto& p = session.app.panel(LEFT);
    ASSERT_TRUE(p.vfs);
    EXPECT_NE(p.vfs->scheme(), "file") << "not opened as a folder";
    EXPECT_FALSE(p.error.has_value()) << p.error.value_or("");
    EXPECT_EQ(sorted(names(p)), c.top);
    session.open(LEFT, c.folder);
    EXPECT_EQ(sorted(names(session.app.panel(LEFT))), c.inside);
    // Back out of the archive to the folder that holds it.
    while (session.app.panel(LEFT).vfs->scheme() != "file" ||
           session.app.panel(LEFT).path != f.left.string()) {
      const auto before = session.app.panel(LEFT).path;
      const auto nested = session.app.panel(LEFT).stores.nested.size();
      session.exec.run(session.app.update(msg::Panel{LEFT, panel::msg::GoToParent{}}));
      session.settle();
      ASSERT_FALSE(session.app.panel(LEFT).path == before &&
                   session.app.panel(LEFT).stores.nested.size() == nested)
          << "stuck at " << before;
    }
  }
}

// A folder inside an archive shown in the other panel is listed there through the archive, and
// the saved tabs reopen it.
TEST(WindowArchive, AFolderInsideAnArchiveGoesToTheOtherPanelWithItsStore) {
  Fixture f;
  const fs::path left = f.left;
  const fs::path settings = f.settings;
  const InitOptions& o = f.options;
  ASSERT_EQ(run("cd " + quoted(f.src) + " && zip -qr " + quoted(left / "pack.zip") + " docs"), 0);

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
