// The window's state and update step, driven message by message through the manual executor
// over real folders and a real config.toml: saves, listings, tabs, clicks and subscriptions.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/app_subscription.hpp"
#include "app_update_harness.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::Modifiers;
using test::Harness;
using test::names;
using test::read;
using test::touch;

TEST(AppUpdate, IgnoredMessagesChangeNothing) {
  Harness h;
  h.flush_saves();  // the first listings stored the tabs
  const auto before = h.app.config;
  for (AppMessage m : {AppMessage{msg::ReapFinished{}}, AppMessage{msg::Unused34{}},
                       AppMessage{msg::RefreshTheme{}}}) {
    EXPECT_TRUE(h.app.update(std::move(m)).is_none());
  }
  EXPECT_EQ(h.app.config, before);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_EQ(h.exec.pending_timers(), 0u);
}

TEST(AppUpdate, ReapTickEndsInOneReapFinished) {
  Harness h;
  h.send(msg::ReapTick{});
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  auto out = h.exec.run_job(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::ReapFinished>(out[0]));
}

// A storm of resizes ends in one write, made by a pool job from the newest size.
TEST(AppUpdate, ResizeStormSavesOnceFromTheNewestSettings) {
  Harness h;
  const auto original = read(h.settings);
  for (int i = 0; i < 50; ++i) {
    h.send(msg::WindowResized{900.0f + static_cast<float>(i), 700.0f});
    h.send(msg::PaneResized{0, 0.3f});
  }
  EXPECT_EQ(h.exec.pending_timers(), 1u);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_EQ(read(h.settings), original);  // nothing written on this thread

  auto due = h.exec.advance(CONFIG_SAVE_INTERVAL);
  ASSERT_EQ(due.size(), 1u);
  h.exec.run(h.app.update(std::move(due[0])));
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  EXPECT_EQ(read(h.settings), original);
  auto saved = h.exec.run_job(0);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(std::get<msg::ConfigSaved>(saved[0]).error.has_value());
  auto loaded = config::Config::load(h.settings);
  EXPECT_FLOAT_EQ(loaded.window_width, 949.0f);
  EXPECT_FLOAT_EQ(loaded.split_ratio, 0.3f);

  // The next change starts the next interval.
  h.send(msg::WindowResized{1000.0f, 700.0f});
  EXPECT_EQ(h.exec.pending_timers(), 1u);
}

// Every notification of a busy folder within one window is folded into one trailing listing,
// and the listings it causes save the tab locations once.
TEST(AppUpdate, WatcherStormListsOnceAndSavesOnce) {
  Harness h;
  h.app.now = [&] { return std::chrono::steady_clock::time_point(h.clock.now()); };
  h.flush_saves();
  h.send(msg::FsChanged{LEFT});  // the first change lists at once
  EXPECT_EQ(h.exec.pending_jobs(), 1u);
  h.settle();
  const std::size_t timers = h.exec.pending_timers();
  for (int i = 0; i < 40; ++i)
    h.send(msg::FsChanged{LEFT});
  EXPECT_EQ(h.exec.pending_timers(), timers + 1);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  touch(h.left / "epsilon.txt");
  for (auto& m : h.exec.advance(std::chrono::seconds(h.app.config.watch_debounce_secs)))
    h.exec.run(h.app.update(std::move(m)));
  EXPECT_EQ(h.exec.pending_jobs(), 1u);
  h.settle();
  EXPECT_EQ(names(h.app.panel(LEFT)).size(), 5u);
  // One save waiting for its interval.
  EXPECT_EQ(h.exec.pending_timers(), 1u);
  EXPECT_TRUE(h.app.save_scheduled);
}

// A panel that shows the settings folder sees every save as a change there; the listing that
// follows must not save the same settings again.
TEST(AppUpdate, UnchangedSettingsAreNotWrittenAgain) {
  Harness h([](config::Config& c) {
    c.left_tabs = {(fs::path(c.left_tabs[0]).parent_path() / "conf").string()};
  });
  h.flush_saves();
  const auto written = fs::last_write_time(h.settings);
  h.send(msg::FsChanged{LEFT});
  h.settle();
  ASSERT_EQ(h.exec.pending_timers(), 1u);
  auto due = h.exec.advance(CONFIG_SAVE_INTERVAL);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(h.app.update(std::move(due[0])).is_none());
  EXPECT_EQ(fs::last_write_time(h.settings), written);
}

// A change still waiting for its interval when the window closes is written at the end.
TEST(AppUpdate, AWaitingSaveIsWrittenAtTheEnd) {
  Harness h;
  h.flush_saves();
  h.send(msg::WindowResized{1234.0f, 777.0f});
  h.app.flush_pending_save();
  EXPECT_FLOAT_EQ(config::Config::load(h.settings).window_width, 1234.0f);
}

TEST(AppUpdate, SavingWithoutASettingsFileDoesNothing) {
  Harness h;
  h.app.saver.reset();
  EXPECT_TRUE(h.app.save_config_task().is_none());
}

TEST(AppUpdate, AFailedSaveOnlyLogs) {
  Harness h;
  // The settings folder turns into a file: every write fails.
  fs::remove_all(h.settings.parent_path());
  touch(h.settings.parent_path());
  h.send(msg::WindowResized{1200.0f, 800.0f});
  h.flush_saves();
  EXPECT_EQ(h.app.config.window_width, 1200.0f);
  EXPECT_FALSE(h.app.dialogs.current.has_value());
}

TEST(AppUpdate, ShiftClickBecomesARangeClickAndReleasingShiftForgetsAnchors) {
  Harness h;
  h.send(msg::ModifiersChanged{Modifiers{true, false, false, false}});
  h.send(msg::Panel{LEFT, pm::RowClicked{1}});
  h.send(msg::Panel{LEFT, pm::RowClicked{3}});
  h.settle();
  EXPECT_FALSE(h.app.panel(LEFT).selection.marked.empty());
  h.app.tab_list(RIGHT).active().selection.range_anchor = "omega";
  h.send(msg::ModifiersChanged{Modifiers{}});
  EXPECT_FALSE(h.app.panel(LEFT).selection.range_anchor.has_value());
  EXPECT_FALSE(h.app.panel(RIGHT).selection.range_anchor.has_value());
}

TEST(AppUpdate, ListingsOfTheInactiveSideKeepTheActiveSide) {
  Harness h;
  h.send(msg::ReloadSide{RIGHT});
  h.settle();
  EXPECT_EQ(h.app.active_side, LEFT);
  h.send(msg::Panel{RIGHT, pm::CursorDown{}});
  EXPECT_EQ(h.app.active_side, RIGHT);
}

TEST(AppUpdate, TabMessagesSelectAndCloseByEntry) {
  Harness h([](config::Config& c) {
    c.left_tabs = {c.left_tabs[0], (fs::path(c.left_tabs[0]) / "alpha").string(),
                   (fs::path(c.left_tabs[0]) / "beta").string()};
    c.left_active = 1;
  });
  auto& tabs = h.app.tab_list(LEFT);
  const auto third = tabs.key_at(2);
  h.send(msg::TabActivated{LEFT, third});
  h.settle();
  EXPECT_EQ(tabs.active_index(), 2u);
  EXPECT_EQ(h.app.config.left_active, 2u);
  h.send(msg::CloseTab{LEFT, 0});
  EXPECT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs.active_index(), 1u);
  EXPECT_EQ(h.app.config.left_tabs.size(), 2u);
  h.send(msg::TabCloseRequested{LEFT, 987654});  // gone already: nothing
  EXPECT_EQ(tabs.size(), 2u);
  h.send(msg::CloseTab{RIGHT, 0});  // the only tab stays
  EXPECT_EQ(h.app.tab_list(RIGHT).size(), 1u);
  h.send(msg::SelectTab{LEFT, 7});
  EXPECT_EQ(tabs.active_index(), 1u);
}

TEST(AppUpdate, CloseRequestEndsTheProgramAtOnce) {
  Harness h;
  h.app.dialogs.current = AlertDialog{"t", "b"};
  h.send(msg::CloseRequested{});
  EXPECT_TRUE(h.app.exit_requested());
}

TEST(AppSubscriptions, FolderWatchersFollowTheLocalPanels) {
  Harness h;
  auto subs = subscriptions(h.app, false);
  std::vector<std::string> ids;
  for (const auto& s : subs)
    ids.push_back(s.identity());
  EXPECT_EQ(ids, (std::vector<std::string>{"events", "reap", "drives", "watch:0:" + h.left.string(),
                                           "watch:1:" + h.right.string()}));
  h.app.panel_mut(RIGHT).vfs = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  h.app.config.single_instance = true;
  subs = subscriptions(h.app, false);
  EXPECT_EQ(subs.size(), 4u);  // no watcher for the archive, no listener outside a package
  subs = subscriptions(h.app, true);
  EXPECT_EQ(subs.back().identity(), "instance");
}

}  // namespace
}  // namespace plimbar::app
