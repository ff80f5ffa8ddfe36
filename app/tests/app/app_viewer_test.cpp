// F3 through the update step on the manual executor: which road each store takes (local path,
// access manifest, staged copy), what the manifest holds, the private folders and their modes,
// the failures, and the viewer processes (a stand-in program that records its arguments and
// waits for its standard input to end).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app_harness.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

using test::read;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A store that hands back more than the cap it was asked for, as a misbehaving plugin might.
class OverlongVfs : public fstest::MemVfs {
 public:
  plugin_host::VfsResult<plugin_host::Bytes> read(std::string_view,
                                                  std::uint64_t cap) const override {
    return plugin_host::Bytes(cap + 1, 'x');
  }
};

// The window state over two folders, its tasks run by hand; viewers are a stand-in program
// that writes its arguments to <dir>/viewers/<pid> and then reads its standard input to the end.
class Viewing : public test::AppHarness {
 public:
  fs::path tmp = dir.path() / "tmp", records = dir.path() / "viewers";

  Viewing() : AppHarness(options()) {
    EXPECT_EQ(app.viewers.exe, dir.path() / "bin" / "plimbar_viewer");
    app.viewers.exe = dir.path() / "bin" / "standin-viewer";
    std::ofstream(app.viewers.exe) << "#!/bin/sh\n"
                                      "printf '%s\\n' \"$@\" > \"$VIEWER_RECORDS/$$.tmp\"\n"
                                      "mv \"$VIEWER_RECORDS/$$.tmp\" \"$VIEWER_RECORDS/$$\"\n"
                                      "exec cat >/dev/null\n";
    fs::permissions(app.viewers.exe, fs::perms::owner_all);
  }

  void command(cmd::CommandId id) {
    exec.run(app.update(msg::Command{cmd::Command(id)}));
    settle();
  }
  void view(const std::string& name) {
    app.active_side = LEFT;
    app.panel_mut(LEFT).select_by_name(name);
    command(cmd::CommandId::List);
  }
  // The left panel shows `path` of `vfs`.
  void show(plugin_host::VfsHandle vfs, const std::string& path) {
    auto [state, task] = panel::PanelState::create(std::move(vfs), path, app.local_vfs);
    app.panel_mut(LEFT) = std::move(state);
    exec.run(panel_task(std::move(task), LEFT));
    settle();
  }

  // The arguments of every viewer started so far, by process id.
  std::map<pid_t, std::vector<std::string>> started() const {
    std::map<pid_t, std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(records)) {
      const std::string name = e.path().filename().string();
      if (name.find('.') != std::string::npos) continue;
      std::vector<std::string> args;
      std::istringstream in(read(e.path()));
      for (std::string line; std::getline(in, line);)
        args.push_back(line);
      out[static_cast<pid_t>(std::stol(name))] = std::move(args);
    }
    return out;
  }
  // Waits until `n` viewers have recorded their arguments.
  std::map<pid_t, std::vector<std::string>> await_started(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return started().size() >= n; })) << started().size();
    return started();
  }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    // The viewer's own folders; the test's store folders live in the same temp folder.
    for (const auto& e : fs::directory_iterator(tmp))
      if (!e.path().filename().string().starts_with("plimbar-test-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string alert_body() const {
    const auto* alert =
        app.dialogs.current ? std::get_if<AlertDialog>(&*app.dialogs.current) : nullptr;
    if (alert == nullptr) return "<no alert>";
    EXPECT_EQ(alert->title, "View failed");
    return alert->body;
  }

 private:
  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.folders = {"tmp", "viewers", "bin"};
    o.prepare = [](test::AppHarness& h) {
      h.env.set("TMPDIR", (h.dir.path() / "tmp").string());
      h.env.set("VIEWER_RECORDS", (h.dir.path() / "viewers").string());
    };
    return o;
  }
};

// Local files open by path, one viewer each, with the theme; folders, the parent row and an
// empty selection start nothing; the viewers end when the state goes.
TEST(AppViewer, LocalFilesOpenByPathOneViewerEach) {
  std::vector<pid_t> pids;
  {
    Viewing v;
    std::ofstream(v.left / "notes.txt") << "hello\n";
    std::ofstream(v.left / "b.bin") << std::string("\x01\x02", 2);
    fs::create_directories(v.left / "sub");
    v.show(v.app.local_vfs, v.left.string());

    v.view("notes.txt");
    auto first = v.await_started(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.begin()->second,
              (std::vector<std::string>{(v.left / "notes.txt").string(), "--theme", "system"}));
    EXPECT_TRUE(v.folders().empty());  // nothing is copied for a local file
    EXPECT_FALSE(v.app.dialogs.current);

    // A custom theme hands over its base, and only an exact "light" is light.
    v.app.config.theme = "custom";
    v.app.config.custom_base = "Light";
    v.app.panel_mut(LEFT).selection.marked = {"notes.txt", "sub", "b.bin"};
    v.command(cmd::CommandId::List);
    auto all = v.await_started(3);
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::vector<std::string>> later;
    for (const auto& [pid, args] : all)
      if (pid != first.begin()->first) later.push_back(args);
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, (std::vector<std::vector<std::string>>{
                         {(v.left / "b.bin").string(), "--theme", "dark"},
                         {(v.left / "notes.txt").string(), "--theme", "dark"}}));
    EXPECT_EQ(v.app.viewers.list.size(), 3u);

    // Nothing to view: a folder under the cursor, the parent row.
    v.app.panel_mut(LEFT).selection.marked.clear();
    for (const char* name : {"sub", ".."}) {
      v.view(name);
      EXPECT_EQ(v.exec.pending_jobs(), 0u) << name;
    }
    EXPECT_EQ(v.started().size(), 3u);
    for (const auto& [pid, args] : all) {
      EXPECT_TRUE(alive(pid));
      pids.push_back(pid);
    }
  }
  // The state is gone: every viewer was killed and waited for.
  for (pid_t pid : pids)
    EXPECT_FALSE(alive(pid)) << pid;
}

// A store that reads at an offset hands the viewer an access manifest: keys in their order,
// the plugin's arguments and secrets, the remembered password; a private folder (0700) and
// file (0600), removed at the next F3 once that viewer has ended. A failed stat opens the
// alert and leaves no folder.
TEST(AppViewer, PluginStoresWithRangedReadsHandOverAnAccessManifest) {
  Viewing v;
  testing::TempDir store;
  std::ofstream(store.path() / "doc.txt") << "chunked text\n";
  std::ofstream(store.path() / "other.txt") << "other\n";
  std::ofstream(store.path() / "gone.txt") << "x";
  std::ofstream(store.path() / ".testplug-password") << "pw\n";
  auto remote = plugin_host::RemoteVfs::create(*v.app.plugins.hosts, TESTPLUG,
                                               {store.path().string()}, {"s3cret"}, "tp:");
  ASSERT_TRUE(remote->unlock("pw"));
  v.show(remote, "/");
  ASSERT_TRUE(v.app.panel(LEFT).error == std::nullopt) << *v.app.panel(LEFT).error;

  v.view("doc.txt");
  auto started = v.await_started(1);
  ASSERT_EQ(started.size(), 1u);
  const auto folders = v.folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders.front();
  const std::string folder_name = folder.filename().string();
  EXPECT_TRUE(folder_name.starts_with("plimbar-viewer-")) << folder_name;
  EXPECT_EQ(folder_name.size(), std::string("plimbar-viewer-").size() + 6);
  EXPECT_EQ(mode_of(folder), 0700u);
  const fs::path manifest = folder / "manifest.json";
  EXPECT_EQ(mode_of(manifest), 0600u);
  EXPECT_EQ(started.begin()->second,
            (std::vector<std::string>{"--manifest", manifest.string(), "--theme", "system"}));
  EXPECT_EQ(read(manifest),
            "{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/doc.txt\",\"display_name\":\"doc.txt\","
            "\"size\":13,\"plugin_exe\":\"" +
                TESTPLUG + "\",\"plugin_args\":[\"" + store.path().string() +
                "\"],\"plugin_secrets\":[\"s3cret\"],\"password\":\"pw\"}");

  // The first viewer ends (as Escape ends it); its folder goes at the next F3, not before.
  const pid_t first = started.begin()->first;
  ::kill(first, SIGTERM);
  EXPECT_TRUE(eventually([&] {
    // Still a child of this process until reaped: signal 0 reaches a zombie too, so wait for
    // its state in /proc instead.
    return read("/proc/" + std::to_string(first) + "/stat").find(") Z") != std::string::npos;
  }));
  EXPECT_TRUE(fs::exists(folder));
  v.view("other.txt");
  v.await_started(2);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(v.app.viewers.list.size(), 1u);
  EXPECT_EQ(v.folders().size(), 1u);

  // The file went away after the listing: the alert, and no folder made for it.
  fs::remove(store.path() / "gone.txt");
  v.view("gone.txt");
  EXPECT_TRUE(v.alert_body().starts_with("Could not prepare viewer manifest: ")) << v.alert_body();
  EXPECT_EQ(v.folders().size(), 1u);
  EXPECT_EQ(v.started().size(), 2u);
}

// Stores without ranged reads get a private copy of up to 32 MiB; larger files, an overlong
// answer, a store with no plugin behind it and a missing viewer program each fail cleanly.
TEST(AppViewer, OtherStoresStageACopyAndFailuresLeaveNothingBehind) {
  Viewing v;
  auto mem = std::make_shared<fstest::MemVfs>();
  const std::string exact(viewer_launch::STAGING_CAP, 'a');
  mem->add_file("/d/exact.log", exact);
  mem->add_file("/d/huge.log", exact + "b");
  v.show(mem, "/d");

  v.view("exact.log");
  auto started = v.await_started(1);
  ASSERT_EQ(started.size(), 1u);
  auto folders = v.folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path copy = folders.front() / "exact.log";
  EXPECT_EQ(started.begin()->second,
            (std::vector<std::string>{copy.string(), "--theme", "system"}));
  EXPECT_EQ(mode_of(folders.front()), 0700u);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(fs::file_size(copy), viewer_launch::STAGING_CAP);
  EXPECT_TRUE(read(copy) == exact);

  v.view("huge.log");
  EXPECT_EQ(v.alert_body(), "Could not stage file for viewer: " +
                                plugin_host::VfsError::too_large(viewer_launch::STAGING_CAP + 1,
                                                                 viewer_launch::STAGING_CAP)
                                    .display());
  v.app.dialogs.current.reset();

  auto overlong = std::make_shared<OverlongVfs>();
  overlong->add_file("/x", "x");
  v.show(overlong, "/");
  v.view("x");
  EXPECT_EQ(v.alert_body(),
            "Could not stage file for viewer: /x: plugin returned 33554433 bytes, more than the "
            "requested cap of 33554432");
  v.app.dialogs.current.reset();

  // Ranged reads but no plugin process to hand over.
  auto ranged =
      std::make_shared<fstest::MemVfs>(fstest::caps_with({&plugin_host::Caps::random_read}));
  ranged->add_file("/r.txt", "r");
  v.show(ranged, "/");
  v.view("r.txt");
  EXPECT_EQ(v.alert_body(),
            "Could not prepare viewer manifest: VFS has no plugin spawn info (not a RemoteVfs?)");
  v.app.dialogs.current.reset();
  EXPECT_EQ(v.folders().size(), 1u);

  // The viewer program is missing: no viewer, no dialog, and the fresh copy is removed at once.
  v.app.viewers.exe = v.dir.path() / "bin" / "no-such-viewer";
  v.show(mem, "/d");
  v.view("exact.log");
  EXPECT_FALSE(v.app.dialogs.current);
  EXPECT_EQ(v.folders().size(), 1u);
  EXPECT_EQ(v.app.viewers.list.size(), 1u);
  EXPECT_EQ(v.started().size(), 1u);
}

}  // namespace
}  // namespace plimbar::app

namespace plimbar::app {
namespace {

plugin_host::PluginManifest viewer_plugin(std::string id, std::vector<std::string> extensions,
                                          std::vector<std::string> mime) {
  plugin_host::PluginManifest m;
  m.id = id;
  m.name = id;
  m.kind = plugin_host::PluginKind::Viewer;
  m.exe = "/opt/" + id;
  m.viewer = plugin_host::ContentSpec{std::move(extensions), std::move(mime)};
  return m;
}

// The preview plugin for a file: the first plugin claiming the name decides when it accepts
// the type (or the type is unknown); else the first accepting the type; disabled ones never.
TEST(AppViewer, ThePreviewPluginFollowsNameThenType) {
  const auto first = viewer_plugin("first", {"png"}, {"image/png"});
  const auto second = viewer_plugin("second", {"png"}, {"image/png"});
  const auto svg_only = viewer_plugin("svgonly", {"svg"}, {"image/svg+xml"});
  const auto jpeg_png = viewer_plugin("typed", {"jpg"}, {"image/png", "image/jpeg"});
  auto not_viewer = viewer_plugin("packer", {"png"}, {"image/png"});
  not_viewer.kind = plugin_host::PluginKind::Packer;
  struct Case {
    std::vector<plugin_host::PluginManifest> plugins;
    std::string name, mime;
    std::vector<std::string> disabled;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {{first, second}, "a.png", "image/png", {}, "/opt/first"},
      {{first, second}, "a.PNG", "image/png", {"first"}, "/opt/second"},
      {{first, second}, "a.png", "image/png", {"first", "second"}, std::nullopt},
      // The first claimant does not take JPEG data: the first plugin taking the type wins.
      {{viewer_plugin("first", {"png"}, {"image/gif"}), jpeg_png},
       "a.png",
       "image/jpeg",
       {},
       "/opt/typed"},
      {{viewer_plugin("first", {"png"}, {"image/gif"}), jpeg_png},
       "a.png",
       "image/png",
       {},
       "/opt/typed"},
      // Content nobody could name goes by the name alone.
      {{jpeg_png, svg_only}, "x.svg", "application/octet-stream", {}, "/opt/svgonly"},
      {{first}, "notes.txt", "text/plain", {}, std::nullopt},
      {{not_viewer}, "a.png", "image/png", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got =
        viewer_launch::find_viewer_plugin(c.plugins, "/base", c.name, c.mime, c.disabled);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.chosen)
        << c.name << " " << c.mime;
  }
}

}  // namespace
}  // namespace plimbar::app
