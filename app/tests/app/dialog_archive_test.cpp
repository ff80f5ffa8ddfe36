// The rename and attributes tasks inside a real ZIP archive, opened through the zipwell plugin
// the build left in its program folder; the archive is made and read back by zip and unzip.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dialog_execute.hpp"
#include "app_harness.hpp"
#include "plugin_host/remote_vfs.hpp"
#include "test_env.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;

const std::string ZIPWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

using test::capture;

plugin_host::PluginTimeouts timeouts() {
  using namespace std::chrono_literals;
  plugin_host::PluginTimeouts t;
  t.spawn = t.hello = t.quick = t.slow = 30s;
  t.close_grace = 300ms;
  return t;
}

// An archive with three members, made by zip in a fresh folder.
class ZipStore {
 public:
  testing::TempDir dir;
  fs::path archive;

  ZipStore() {
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      std::ofstream(src / name) << name;
    archive = dir.path() / "store.zip";
    const auto [out, ok] =
        capture("cd '" + src.string() + "' && zip -q '" + archive.string() + "' a.txt b.txt c.txt");
    EXPECT_TRUE(ok) << out;
  }

  std::string listing() const { return capture("unzip -l '" + archive.string() + "'").first; }
};

TEST(DialogArchiveTasks, RenameOfAMemberAnswersOnceAndTheArchiveHoldsTheNewName) {
  ZipStore store;
  plugin_host::PluginHosts hosts(timeouts());
  auto vfs = plugin_host::open_plugin_vfs(hosts, ZIPWELL, store.archive.string());

  AppMessage m =
      run_rename({vfs, "/a.txt", "/renamed.txt", ops::ReplaceMode::Never, RIGHT, "ok", "failed"});
  const auto& p = std::get<msg::Panel>(m);
  EXPECT_EQ(p.side, RIGHT);
  EXPECT_EQ(std::get<pm::RevealFile>(p.message).path, "ok");
  hosts.shutdown_all_plugins();

  const std::string listing = store.listing();
  EXPECT_NE(listing.find("renamed.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt"), std::string::npos) << listing;
}

// The task through its background form: one message, the failure revealed when the member is
// not there, and the archive left as it was.
TEST(DialogArchiveTasks, RenameOfAMissingMemberRevealsTheFailure) {
  ZipStore store;
  plugin_host::PluginHosts hosts(timeouts());
  auto vfs = plugin_host::open_plugin_vfs(hosts, ZIPWELL, store.archive.string());
  const std::string before = store.listing();

  AppTask task =
      rename_task({vfs, "/nope.txt", "/x.txt", ops::ReplaceMode::Never, LEFT, "ok", "failed"});
  ASSERT_EQ(task.kind(), AppTask::Kind::Blocking);
  AppMessage m = task.job()();
  EXPECT_EQ(std::get<pm::RevealFile>(std::get<msg::Panel>(m).message).path, "failed");
  hosts.shutdown_all_plugins();
  EXPECT_EQ(store.listing(), before);
}

// An archive store takes no permission changes: every path fails with one clear text, the
// missing one included, and the members keep their bits.
TEST(DialogArchiveTasks, AttributesInAnArchiveReportEachPathAsRefused) {
  ZipStore store;
  plugin_host::PluginHosts hosts(timeouts());
  auto vfs = plugin_host::open_plugin_vfs(hosts, ZIPWELL, store.archive.string());
  const auto before = vfs->stat("/a.txt");
  ASSERT_TRUE(before) << before.error().display();

  AppTask task = attributes_task({vfs, {"/a.txt", "/missing.txt", "/c.txt"}, 0100600, "/", LEFT});
  ASSERT_EQ(task.kind(), AppTask::Kind::Blocking);
  AppMessage m = task.job()();
  const auto& done = std::get<msg::AttributesDone>(m);
  EXPECT_EQ(done.folder, "/");
  EXPECT_EQ(done.side, LEFT);
  ASSERT_EQ(done.failures.size(), 3u);
  const std::vector<std::string> paths{"/a.txt", "/missing.txt", "/c.txt"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(done.failures[i].first, paths[i]);
    EXPECT_EQ(done.failures[i].second, "scheme not yet implemented: set_perms not supported");
  }
  const auto after = vfs->stat("/a.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mode, before->mode);
}

}  // namespace
}  // namespace plimbar::app
