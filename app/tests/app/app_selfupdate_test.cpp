// Self-update through the update step: check results, progress ticks, one download at a time,
// the dialog's actions and Restart's quit rule, with the manual executor; and one whole round
// (check, download, verify) against a real HTTPS server on loopback with a key made by openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "app_harness.hpp"
#include "runtime/executor.hpp"
#include "server.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace kit = self_update_kit;
using selfupdate::CachedUpdate;
using selfupdate::UpdateProgress;

using test::read;

// A window state on a temp home, its tasks run by hand.
struct Harness : test::AppHarness {
  Harness() : AppHarness(options()) {}

  // Writes the waiting configuration save.
  void save() { flush_saves(); }
  const dlg::UpdateAvailable* update_dialog() const {
    return app.dialogs.current ? std::get_if<dlg::UpdateAvailable>(&*app.dialogs.current) : nullptr;
  }

  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.left = o.right = "";
    o.prepare = [](test::AppHarness& h) {
      h.env.set("APPIMAGE", std::nullopt).set("APPDIR", std::nullopt);
    };
    return o;
  }
};

CachedUpdate offered() {
  return {"9.1.0", "Faster copies.", "https://127.0.0.1:1/none", "ab", "cd", 10};
}

// The status of the update dialog as one word, with its fraction or text.
std::string status_text(const dlg::UpdateAvailable* d) {
  if (d == nullptr) return "closed";
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, update_status::Available>) return "available";
        if constexpr (std::is_same_v<T, update_status::Ready>) return "ready";
        if constexpr (std::is_same_v<T, update_status::Failed>) return "failed: " + s.error;
        if constexpr (std::is_same_v<T, update_status::Downloading>)
          return s.progress ? "downloading " + std::to_string(*s.progress) : "downloading";
      },
      d->status);
}

TEST(AppSelfUpdate, CheckResultsAreStoredAndOnlyManualChecksOpenDialogs) {
  {
    // An automatic check that finds an update stores and saves it, and opens nothing.
    Harness h;
    h.send(msg::UpdateCheckDone{false, offered()});
    EXPECT_FALSE(h.app.dialogs.current);
    ASSERT_TRUE(h.app.self_update.available);
    EXPECT_EQ(h.app.self_update.available->version, "9.1.0");
    ASSERT_TRUE(h.app.config.last_update_check);
    h.save();
    const std::string saved = read(h.settings);
    EXPECT_NE(saved.find("9.1.0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("last_update_check"), std::string::npos) << saved;
  }
  {
    // A manual check that fails shows the alert and leaves the check time alone.
    Harness h;
    h.app.config.last_update_check = "2026-01-01T00:00:00+00:00";
    h.send(msg::UpdateCheckDone{true, std::string("network error: refused")});
    ASSERT_TRUE(h.app.dialogs.current);
    const auto* alert = std::get_if<dlg::Alert>(&*h.app.dialogs.current);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Update check failed");
    EXPECT_EQ(alert->body, "network error: refused");
    EXPECT_EQ(h.app.config.last_update_check, "2026-01-01T00:00:00+00:00");
  }
  {
    // Up to date: the cached update goes, the offered one stays; a manual check says so.
    Harness h;
    h.send(msg::UpdateCheckDone{false, offered()});
    h.send(msg::UpdateCheckDone{true, selfupdate::NoUpdate{}});
    EXPECT_FALSE(h.app.config.cached_update);
    EXPECT_TRUE(h.app.self_update.available);
    ASSERT_TRUE(h.app.dialogs.current);
    const auto* alert = std::get_if<dlg::Alert>(&*h.app.dialogs.current);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "No updates");
    EXPECT_NE(alert->body.find(std::string(PROGRAM_VERSION)), std::string::npos);
  }
  {
    // A manual check that finds an update opens its dialog.
    Harness h;
    h.send(msg::UpdateCheckDone{true, offered()});
    EXPECT_EQ(status_text(h.update_dialog()), "available");
    EXPECT_EQ(h.update_dialog()->notes, "Faster copies.");
  }
}

TEST(AppSelfUpdate, ProgressTicksShowTheLatestReport) {
  struct Case {
    std::vector<UpdateProgress> reports;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{{10, 100}, {50, 100}}, "downloading 0.500000"},  // only the last one counts
      {{{10, 0}}, "downloading"},                        // a total of 0 gives no fraction
      {{{10, std::nullopt}}, "downloading"},
      {{{150, 100}}, "downloading 1.000000"},  // past the announced total
      {{}, "available"},                       // nothing waiting: nothing changes
  };
  for (const auto& c : cases) {
    Harness h;
    h.app.self_update.available = config::CachedUpdate{"9.1.0", "", "u", "s", "g", 0};
    h.app.dialogs.current = dlg::UpdateAvailable{"9.1.0", "", update_status::Available{}};
    h.app.self_update.progress = std::make_shared<UpdateProgressSlot>();
    for (const auto& r : c.reports)
      h.app.self_update.progress->put(r);
    h.send(msg::UpdateProgressTick{});
    EXPECT_EQ(status_text(h.update_dialog()), c.shown);
  }
  // Another dialog open: the tick leaves it as it is.
  Harness h;
  h.app.dialogs.current = AlertDialog{"t", "b"};
  h.app.self_update.progress = std::make_shared<UpdateProgressSlot>();
  h.app.self_update.progress->put({1, 2});
  h.send(msg::UpdateProgressTick{});
  EXPECT_TRUE(std::holds_alternative<dlg::Alert>(*h.app.dialogs.current));
}

TEST(AppSelfUpdate, OneDownloadAtATimeAndTheDialogFollowsItsEnd) {
  Harness h;
  // Without an offered update the toolbar button does nothing.
  h.send(msg::InstallUpdate{});
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.self_update.installing);

  h.app.self_update.available = config::CachedUpdate{"9.1.0", "n", "u", "s", "g", 0};
  AppTask first = h.app.update(msg::InstallUpdate{});
  EXPECT_EQ(first.kind(), AppTask::Kind::Blocking);
  EXPECT_TRUE(h.app.self_update.installing);
  EXPECT_EQ(status_text(h.update_dialog()), "downloading");
  // While it runs, the button, Download and Retry only show its dialog.
  h.app.dialogs.current.reset();
  EXPECT_TRUE(h.app.update(msg::InstallUpdate{}).is_none());
  EXPECT_EQ(status_text(h.update_dialog()), "downloading");
  EXPECT_TRUE(h.app.update(msg::Dialog{dmsg::Update{0}}).is_none());

  // The download's end: a failure shows its text; Retry starts a new one.
  h.send(msg::UpdateDownloaded{std::unexpected(std::string("network error: stalled"))});
  EXPECT_FALSE(h.app.self_update.installing);
  EXPECT_EQ(status_text(h.update_dialog()), "failed: network error: stalled");
  AppTask retry = h.app.update(msg::Dialog{dmsg::Update{0}});
  EXPECT_EQ(retry.kind(), AppTask::Kind::Blocking);
  selfupdate::StagedUpdate staged;
  staged.path = h.dir.path() / "staged";
  staged.update = offered();
  h.send(msg::UpdateDownloaded{staged});
  EXPECT_EQ(status_text(h.update_dialog()), "ready");
  EXPECT_TRUE(h.app.self_update.prepared);

  // Later closes the dialog and forgets the staged file (which stays on disk).
  h.send(msg::Dialog{dmsg::Update{2}});
  EXPECT_FALSE(h.app.dialogs.current);
  EXPECT_FALSE(h.app.self_update.prepared);
  // Restart with nothing staged does nothing.
  EXPECT_TRUE(h.app.update(msg::Dialog{dmsg::Update{1}}).is_none());
}

TEST(AppSelfUpdate, RestartAsksFirstWhileAJobRunsAndAFailedRelaunchIsShown) {
  Harness h;
  h.app.self_update.available = config::CachedUpdate{"9.1.0", "n", "u", "s", "g", 0};
  h.app.dialogs.current = dlg::UpdateAvailable{"9.1.0", "n", update_status::Ready{}};
  selfupdate::StagedUpdate staged;
  staged.path = h.dir.path() / "staged";
  staged.update = offered();
  h.app.self_update.prepared = staged;
  // A copy that runs: Restart asks the quit question first.
  const fs::path src = h.dir.path() / "a.txt";
  std::ofstream(src) << "a";
  AppTask job =
      enqueue_jobs(h.app,
                   ops::request::Copy{{ops::CopyItem{
                       src.string(), (h.dir.path() / "b.txt").string(), ops::ReplaceMode::Never}}},
                   LEFT, RIGHT);
  ASSERT_TRUE(h.app.jobs.running);
  EXPECT_TRUE(h.app.update(msg::Dialog{dmsg::Update{1}}).is_none());
  ASSERT_TRUE(h.app.dialogs.current);
  EXPECT_TRUE(std::holds_alternative<dlg::QuitConfirm>(*h.app.dialogs.current));
  EXPECT_TRUE(h.app.self_update.prepared);  // nothing is replaced before the answer
  // Confirming cancels the copy; its end starts the relaunch instead of the exit. Not being an
  // AppImage, the relaunch fails, and the update dialog shows why.
  EXPECT_TRUE(h.app.confirm_quit().is_none());
  const std::uint64_t id = h.app.jobs.running->id;
  h.app.jobs.running->outcome = ops::outcome::Cancelled{};
  AppTask relaunch = h.app.update(msg::JobDone{id});
  EXPECT_EQ(relaunch.kind(), AppTask::Kind::Blocking);
  EXPECT_FALSE(h.app.exit_requested());
  h.exec.run(std::move(relaunch));
  h.settle();
  EXPECT_FALSE(h.app.exit_requested());
  EXPECT_EQ(status_text(h.update_dialog()).rfind("failed: app is not packaged for self-update", 0),
            0u)
      << status_text(h.update_dialog());
  (void)job;
}

// The whole road against a real server: a manual check finds the signed build, Download fetches
// and verifies it beside a temporary AppImage, and the dialog ends Ready; a build signed with
// another key ends Failed and leaves no staged file.
TEST(AppSelfUpdate, CheckAndDownloadFromARealServer) {
  Harness h;
  const fs::path apps = h.dir.path() / "apps";
  fs::create_directories(apps);
  const fs::path appimage = apps / "Plimbar.AppImage";
  kit::write_file(appimage.string(), "old build\n");
  fs::permissions(appimage, fs::perms(0755));
  const std::string exe_folder = fs::read_symlink("/proc/self/exe").parent_path().string();
  h.env.set("APPIMAGE", appimage.string()).set("APPDIR", exe_folder);
  const auto key = kit::make_signing_key(h.dir.path().string(), "publisher");
  const auto other = kit::make_signing_key(h.dir.path().string(), "other");

  const std::string build(200'000, 'x');
  fs::create_directories(kit::server().root + "/builds");
  const std::string name = "builds/app-selfupdate.bin";
  const std::string file = kit::server().root + "/" + name;
  kit::write_file(file, build);
  auto publish = [&](const kit::SigningKey& signer) {
    const std::string manifest = R"({"version":"99.0.0","notes":"New.","url":")" +
                                 kit::server().url("/files/" + name) + R"(","sha256":")" +
                                 kit::sha256_hex(file) + R"(","signature":")" +
                                 kit::sign(signer, kit::sha256_raw(file), h.dir.path().string()) +
                                 R"(","size":)" + std::to_string(build.size()) + "}";
    fs::create_directories(kit::server().root + "/updates");
    kit::write_file(kit::server().root + "/updates/manifest-linux-x86_64.json", manifest);
  };
  const auto settings = kit::test_settings(key.public_base64);
  h.app.self_update.settings_source = [settings] { return settings; };

  publish(key);
  h.send(msg::CheckForUpdates{true});
  h.settle();
  ASSERT_EQ(status_text(h.update_dialog()), "available");
  h.send(msg::Dialog{dmsg::Update{0}});
  EXPECT_TRUE(h.app.self_update.installing);
  h.settle();
  EXPECT_EQ(status_text(h.update_dialog()), "ready");
  ASSERT_TRUE(h.app.self_update.prepared);
  EXPECT_EQ(read(h.app.self_update.prepared->path), build);
  EXPECT_EQ(read(appimage), "old build\n");  // nothing replaced before Restart

  publish(other);
  h.send(msg::CheckForUpdates{true});
  h.settle();
  h.send(msg::Dialog{dmsg::Update{0}});
  h.settle();
  EXPECT_EQ(status_text(h.update_dialog()), "failed: signature verification failed");
  EXPECT_FALSE(h.app.self_update.prepared);
  EXPECT_EQ(read(appimage), "old build\n");
  for (const auto& e : fs::directory_iterator(apps)) {
    if (e.is_directory()) {
      EXPECT_TRUE(fs::is_empty(e.path())) << "a rejected build stayed in " << e.path();
    }
  }
}

}  // namespace
}  // namespace plimbar::app
