// The window's state and update step, driven message by message through the manual executor
// over real folders and a real config.toml.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app_startup.hpp"
#include "app/app_state.hpp"
#include "app/app_subscription.hpp"
#include "app/app_terminal.hpp"
#include "app/app_theme.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"
#include "testkit/mem_vfs.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace pm = panel::msg;
using cmd::ChordKey;
using cmd::FunctionKey;
using cmd::Modifiers;
using cmd::NamedKey;

void touch(const fs::path& p, const std::string& text = "x") {
  std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const panel::PanelState& p) {
  std::vector<std::string> out;
  for (const auto* e : p.visible_entries())
    out.push_back(e->name);
  return out;
}

// A window state over two real folders, with its tasks run by hand.
class Harness {
 public:
  testing::TempDir dir;
  testing::ScopedEnv env;
  fs::path left, right, settings;
  ManualClock clock;
  ManualExecutor<AppMessage> exec{clock};
  App app;

  explicit Harness(const std::function<void(config::Config&)>& adjust = {}) {
    env.set("HOME", dir.path().string());
    left = dir.path() / "left";
    right = dir.path() / "right";
    fs::create_directories(left / "alpha");
    fs::create_directories(left / "beta");
    touch(left / "gamma.txt");
    touch(left / "delta.TXT");
    fs::create_directories(right / "omega");
    touch(right / "zeta.bin");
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
    o.plugin_dir = dir.path() / "bin";
    o.user_plugins_dir = dir.path() / "user-plugins";
    auto [a, task] = App::init(o, app::Services::of_process());
    app = std::move(a);
    exec.run(std::move(task));
    settle();
  }

  void send(AppMessage m) { exec.run(app.update(std::move(m))); }
  void settle() {
    exec.settle([this](AppMessage m) { return app.update(std::move(m)); });
  }
  void key(ChordKey k, Modifiers m = {}, bool captured = false) {
    send(msg::KeyPressed{k, m, captured});
    settle();
  }
  // Lets the throttled save fall due and runs it.
  void flush_saves() {
    for (auto& m : exec.advance(CONFIG_SAVE_INTERVAL))
      exec.run(app.update(std::move(m)));
    settle();
  }
  void cursor_to(Side side, const std::string& name) {
    auto& p = app.panel_mut(side);
    p.select_by_name(name);
  }
};

TEST(AppInit, BothSidesListTheirConfiguredFolders) {
  Harness h;
  EXPECT_EQ(h.app.panel(LEFT).path, h.left.string());
  EXPECT_EQ(h.app.panel(RIGHT).path, h.right.string());
  EXPECT_EQ(names(h.app.panel(LEFT)),
            (std::vector<std::string>{"alpha", "beta", "delta.TXT", "gamma.txt"}));
  EXPECT_EQ(names(h.app.panel(RIGHT)), (std::vector<std::string>{"omega", "zeta.bin"}));
  EXPECT_EQ(h.app.active_side, LEFT);
  EXPECT_TRUE(fs::is_directory(h.dir.path() / "user-plugins"));
}

TEST(AppInit, SettingsShapeTheState) {
  struct Case {
    float ratio;
    float expected;
  };
  for (const Case c : {Case{0.02f, 0.1f}, Case{0.97f, 0.9f}, Case{0.5f, 0.5f}}) {
    Harness h([&](config::Config& cfg) { cfg.split_ratio = c.ratio; });
    EXPECT_FLOAT_EQ(h.app.split_ratio, c.expected) << c.ratio;
  }
}

TEST(AppInit, OnlyActiveTabsListAndAMissingFolderOpensHome) {
  Harness h([](config::Config& c) {
    c.left_tabs = {c.left_tabs[0], (fs::path(c.left_tabs[0]) / "alpha").string(),
                   "/no/such/folder/here"};
    c.left_active = 1;
  });
  const auto& tabs = h.app.tab_list(LEFT);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs.active_index(), 1u);
  EXPECT_EQ(tabs.at(2).path, h.dir.path().string());  // home
  EXPECT_TRUE(tabs.at(0).entries.empty());            // not listed until selected
  EXPECT_FALSE(tabs.at(1).loading);
}

TEST(AppInit, UpdateCheckIsDueByTheRecordedTime) {
  using namespace std::chrono;
  const auto now = sys_days{2026y / 12 / 16} + 12h;
  struct Case {
    bool automatic;
    std::optional<std::string> last;
    std::uint64_t interval;
    bool due;
  };
  const Case cases[] = {
      {true, std::nullopt, 6, true},
      {false, std::nullopt, 6, false},
      {true, "2026-12-16T10:00:00Z", 6, false},
      {true, "2026-12-16T10:00:00Z", 0, true},
      {true, "2026-12-16T05:00:00+00:00", 6, true},
      {true, "2026-12-16 11:00:00.25z", 1, false},  // 3599.75 s: whole seconds, 0 hours
      {true, "2026-12-16 11:00:00z", 1, true},
      {true, "yesterday", 6, true},
      {true, "2026-12-17T10:00:00Z", 0, false},  // the clock stands before the stored time
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.auto_check_updates = c.automatic;
    cfg.last_update_check = c.last;
    cfg.update_check_interval_hours = c.interval;
    EXPECT_EQ(update_check_due(cfg, now), c.due) << c.last.value_or("none") << " " << c.interval;
  }
}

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
  const auto original = read_file(h.settings);
  for (int i = 0; i < 50; ++i) {
    h.send(msg::WindowResized{900.0f + static_cast<float>(i), 700.0f});
    h.send(msg::PaneResized{0, 0.3f});
  }
  EXPECT_EQ(h.exec.pending_timers(), 1u);
  EXPECT_EQ(h.exec.pending_jobs(), 0u);
  EXPECT_EQ(read_file(h.settings), original);  // nothing written on this thread

  auto due = h.exec.advance(CONFIG_SAVE_INTERVAL);
  ASSERT_EQ(due.size(), 1u);
  h.exec.run(h.app.update(std::move(due[0])));
  ASSERT_EQ(h.exec.pending_jobs(), 1u);
  EXPECT_EQ(read_file(h.settings), original);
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
  EXPECT_FALSE(h.app.dialog.has_value());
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
  h.app.dialog = AlertDialog{"t", "b"};
  h.send(msg::CloseRequested{});
  EXPECT_TRUE(h.app.exit_requested());
}

// Keys -------------------------------------------------------------------------------------

TEST(AppKeys, KeyPressesDriveThePanels) {
  struct Case {
    const char* what;
    ChordKey key;
    Modifiers mods;
    bool captured;
    std::function<void(Harness&)> check;
  };
  const Modifiers none{};
  const Modifiers shift{true, false, false, false};
  const Modifiers ctrl{false, true, false, false};
  const Modifiers alt_shift{true, false, true, false};
  const std::vector<Case> cases = {
      {"down moves the cursor", NamedKey::Down, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).cursor, 2u); }},
      {"tab switches sides", NamedKey::Tab, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.active_side, RIGHT); }},
      {"enter opens the folder", NamedKey::Enter, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, (h.left / "alpha").string()); }},
      {"backspace goes up", NamedKey::Backspace, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, h.dir.path().string()); }},
      {"ctrl+t opens a tab", U't', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 2u); }},
      {"ctrl+w keeps the last tab", U'w', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 1u); }},
      {"a typed capital goes to quick find", U'A', shift, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).finder.quick_find, "A"); }},
      {"space marks", NamedKey::Space, none, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).selection.marked.count("alpha"), 1u); }},
      {"captured keys with modifiers are the text field's", U't', ctrl, true,
       [](Harness& h) { EXPECT_EQ(h.app.tab_list(LEFT).size(), 1u); }},
      {"captured plain keys are the text field's", NamedKey::Down, none, true,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).cursor, 1u); }},
      {"* arrives with shift and inverts marks", U'*', shift, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).selection.marked.size(), 4u); }},
      {"ctrl+\\ goes to the root", U'\\', ctrl, false,
       [](Harness& h) { EXPECT_EQ(h.app.panel(LEFT).path, "/"); }},
      {"alt+shift+right shows the folder in the other panel", NamedKey::Right, alt_shift, false,
       [](Harness& h) {
         EXPECT_EQ(h.app.panel(RIGHT).path, (h.left / "alpha").string());
         EXPECT_EQ(h.app.active_side, RIGHT);
       }},
      {"f10 quits", FunctionKey{10}, none, false,
       [](Harness& h) { EXPECT_TRUE(h.app.exit_requested()); }},
      {"f5 opens the copy dialog", FunctionKey{5}, none, false,
       [](Harness& h) {
         ASSERT_TRUE(h.app.dialog.has_value());
         EXPECT_TRUE(std::holds_alternative<dlg::CopyMove>(*h.app.dialog));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.cursor_to(LEFT, "alpha");
    ASSERT_EQ(h.app.panel(LEFT).cursor, 1u);
    h.key(c.key, c.mods, c.captured);
    c.check(h);
  }
}

TEST(AppKeys, AnOpenDialogTakesItsKeys) {
  Harness h;
  h.app.dialog = AlertDialog{"Title", "Body"};
  h.key(NamedKey::Down);
  EXPECT_EQ(h.app.panel(LEFT).cursor, 0u);  // commands wait while a dialog is open
  h.key(U'c', Modifiers{false, true, false, false});
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_EQ(std::get<request::SetClipboard>(h.app.window_requests[0]).text, "Title\nBody");
  h.key(NamedKey::Escape);
  EXPECT_FALSE(h.app.dialog.has_value());
  h.app.dialog = AlertDialog{"Title", "Body"};
  h.key(FunctionKey{10});  // quitting still works
  EXPECT_TRUE(h.app.exit_requested());
}

TEST(AppKeys, TheQuitQuestionMovesItsFocusAndEnterPressesIt) {
  struct Case {
    std::vector<NamedKey> keys;
    bool exits;
  };
  const Case cases[] = {
      {{NamedKey::Enter}, false},
      {{NamedKey::Right, NamedKey::Enter}, true},
      {{NamedKey::Right, NamedKey::Right, NamedKey::Left, NamedKey::Enter}, false},
      {{NamedKey::Left, NamedKey::Right, NamedKey::Enter}, true},
      {{NamedKey::Escape}, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app.dialog = QuitConfirmDialog{"Copying a", 0};
    for (NamedKey k : c.keys)
      h.key(k);
    EXPECT_FALSE(h.app.dialog.has_value());
    EXPECT_EQ(h.app.exit_requested(), c.exits);
  }
}

TEST(AppKeys, CtrlEnterPutsTheCursorPathOnTheShellLine) {
  Harness h;
  touch(h.left / "it's here");
  h.send(msg::ReloadSide{LEFT});
  h.settle();
  h.cursor_to(LEFT, "it's here");
  h.key(NamedKey::Enter, Modifiers{false, true, false, false});
  EXPECT_EQ(h.app.shell_line, "'" + h.left.string() + "/it'\\''s here'");
}

// Commands ---------------------------------------------------------------------------------

// The position of member T in AppAction.
template <class T, std::size_t I = 0>
constexpr std::size_t action_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, AppAction>, T>)
    return I;
  else
    return action_index<T, I + 1>();
}

TEST(AppCommands, CommandsBecomeActions) {
  Harness h;
  struct Case {
    cmd::CommandId id;
    std::size_t index;  // of the first action in AppAction
    std::size_t count;
  };
  using I = cmd::CommandId;
  const Case cases[] = {
      {I::OpenTerminal, action_index<action::Terminal>(), 1},
      {I::FileProperties, action_index<action::Attributes>(), 1},
      {I::CursorUp, action_index<action::Panel>(), 1},
      {I::MarkToggleDown, action_index<action::Panel>(), 2},
      {I::SwitchPanels, action_index<action::SwitchSide>(), 1},
      {I::OpenNewTab, action_index<action::NewTab>(), 1},
      {I::PrevTab, action_index<action::CycleTab>(), 1},
      {I::AddBookmark, action_index<action::AddBookmark>(), 1},
      {I::ExitApp, action_index<action::Exit>(), 1},
      {I::CopyFullNamesToClip, action_index<action::CopyNames>(), 1},
      {I::Copy, action_index<action::CopyMove>(), 1},
      {I::OpenInOtherPanel, action_index<action::ShowInOtherPanel>(), 1},
      {I::Escape, action_index<action::Panel>(), 1},
      {I::KeyboardShortcuts, action_index<action::Help>(), 1},
      {I::SpreadSelection, action_index<action::SelectMask>(), 1},
      {I::ShrinkSelection, action_index<action::SelectMask>(), 1},
      {I::FilterSet, action_index<action::Filter>(), 1},
      {I::About, action_index<action::About>(), 1},
      {I::Configuration, action_index<action::Settings>(), 1},
      {I::CheckForUpdates, action_index<action::CheckUpdates>(), 1},
      {I::Edit, action_index<action::Edit>(), 1},
      {I::CountDirContent, action_index<action::FolderSizes>(), 1},
      {I::NetworkOpenConnection, action_index<action::Connect>(), 1},
      {I::NetworkBrowse, action_index<action::NetworkShares>(), 1},
      {I::DirectoryHotlist, action_index<action::Bookmarks>(), 1},
      {I::List, action_index<action::View>(), 1},
  };
  h.cursor_to(LEFT, "gamma.txt");
  for (const Case& c : cases) {
    auto actions = h.app.command_actions(cmd::Command(c.id));
    ASSERT_EQ(actions.size(), c.count) << cmd::command_name(c.id);
    EXPECT_EQ(actions[0].index(), c.index) << cmd::command_name(c.id);
  }
  // The members keep their fixed order.
  static_assert(action_index<action::Help>() == 0 && action_index<action::Alert>() == 1);
  static_assert(action_index<action::About>() < action_index<action::Panel>());
  static_assert(action_index<action::CopyNames>() < action_index<action::CheckUpdates>());
  EXPECT_FALSE(
      std::get<action::SelectMask>(h.app.command_actions(cmd::Command(I::ShrinkSelection))[0])
          .mark);
}

TEST(AppCommands, ExtensionMarkingUsesTheCursorName) {
  Harness h;
  h.cursor_to(LEFT, "delta.TXT");
  auto actions = h.app.command_actions(cmd::Command(cmd::CommandId::SelectCurrentExtension));
  ASSERT_EQ(actions.size(), 1u);
  auto& m = std::get<pm::MarkByMask>(std::get<action::Panel>(actions[0]).message);
  EXPECT_EQ(m.mask, "*.TXT");
  h.cursor_to(LEFT, "alpha");
  EXPECT_TRUE(
      h.app.command_actions(cmd::Command(cmd::CommandId::UnselectCurrentExtension)).empty());
}

TEST(AppCommands, OpenInOtherPanelOnAFileOrTheParentRowShowsTheOwnFolder) {
  for (const char* name : {"gamma.txt", ""}) {
    Harness h;
    if (*name)
      h.cursor_to(LEFT, name);
    else
      h.app.panel_mut(LEFT).cursor = 0;  // the ".." row
    h.send(msg::Command{cmd::Command(cmd::CommandId::OpenInOtherPanel)});
    h.settle();
    EXPECT_EQ(h.app.panel(RIGHT).path, h.left.string()) << name;
    EXPECT_EQ(h.app.active_side, RIGHT);
  }
}

// A folder inside an archive goes to the other panel with its store: the other panel lists
// it there, and never looks for the inner path on the local disk.
TEST(AppCommands, OpenInOtherPanelHandsOverTheStore) {
  Harness h;
  auto archive = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  archive->add_dir("/docs/inner");
  archive->add_file("/docs/inner/only-in-archive.txt", "x");
  archive->add_file("/docs/readme", "x");
  // A local folder at the inner path must not be what the other panel shows.
  auto& left = h.app.panel_mut(LEFT);
  left.stores.nested.push_back(panel::NestedVfsFrame{h.left.string(), "pack.zip", h.app.local_vfs});
  left.vfs = archive;
  h.exec.run(panel_task(left.set_path_and_reload("/docs"), LEFT));
  h.settle();
  h.cursor_to(LEFT, "inner");
  h.send(msg::Command{cmd::Command(cmd::CommandId::OpenInOtherPanel)});
  h.settle();
  const auto& right = h.app.panel(RIGHT);
  EXPECT_EQ(right.vfs, h.app.panel(LEFT).vfs);
  EXPECT_EQ(right.path, "/docs/inner");
  EXPECT_EQ(names(right), (std::vector<std::string>{"only-in-archive.txt"}));
  EXPECT_FALSE(right.error.has_value());
  // Leaving the archive on the right goes back to the folder holding it.
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  h.send(msg::Panel{RIGHT, pm::GoToParent{}});
  h.settle();
  EXPECT_EQ(h.app.panel(RIGHT).path, h.left.string());
  EXPECT_EQ(h.app.panel(RIGHT).vfs, h.app.local_vfs);
}

TEST(AppCommands, CopyNamesJoinsWithLineFeeds) {
  Harness h;
  h.exec.run(h.app.perform(action::CopyNames{{"/a", "/b c"}}));
  ASSERT_EQ(h.app.window_requests.size(), 1u);
  EXPECT_EQ(std::get<request::SetClipboard>(h.app.window_requests[0]).text, "/a\n/b c");
}

TEST(AppCommands, TabActionsCycleAndBookmarksAreKeptOnce) {
  Harness h;
  h.exec.run(h.app.perform(action::NewTab{"/", LEFT}));
  h.exec.run(h.app.perform(action::NewTab{h.right.string(), LEFT}));
  auto& tabs = h.app.tab_list(LEFT);
  ASSERT_EQ(tabs.size(), 3u);
  tabs.select(0);
  h.exec.run(h.app.perform(action::CycleTab{-1, LEFT}));
  EXPECT_EQ(tabs.active_index(), 2u);
  h.exec.run(h.app.perform(action::AddBookmark{"/"}));
  h.exec.run(h.app.perform(action::AddBookmark{"/"}));
  ASSERT_EQ(h.app.config.bookmarks.size(), 1u);
  EXPECT_EQ(h.app.config.bookmarks[0].label, "/");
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

namespace plimbar::app {
namespace {

TEST(AppStartup, TracerPidDecidesWhetherADebuggerIsAttached) {
  struct Case {
    const char* status;
    bool attached;
  };
  const Case cases[] = {
      {"Name:\tplimbar\nTracerPid:\t0\nUid:\t1000\n", false},
      {"TracerPid: \t 0 \t\r\n", false},
      {"Name:\tx\nTracerPid:\t1234\n", true},
      {"Name:\tx\nUid:\t1000\n", false},
      {"TracerPid:\t0\nTracerPid:\t99\n", false},  // the first line decides
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(debugger_attached_in(c.status), c.attached) << c.status;
}

}  // namespace
}  // namespace plimbar::app

namespace plimbar::app {
namespace {

TEST(AppTheme, SettingsChooseTheTheme) {
  struct Case {
    const char* theme;
    const char* base;
    const char* primary;
    std::optional<std::uint32_t> desktop;
    bool dark;
    std::optional<ThemeColor> accent;
  };
  const ThemeColor dark_fallback{0.98f, 0.55f, 0.15f, 1.0f};
  const ThemeColor light_fallback{0.92f, 0.50f, 0.10f, 1.0f};
  const ThemeColor blue{0x89 / 255.0f, 0xb4 / 255.0f, 0xfa / 255.0f, 1.0f};
  const Case cases[] = {
      {"light", "dark", "#89b4fa", std::nullopt, false, std::nullopt},
      {"dark", "dark", "#89b4fa", 2, true, std::nullopt},
      {"custom", "light", "#89b4fa", std::nullopt, false, blue},
      {"custom", "Light", "#89b4fa", std::nullopt, true, blue},
      {"custom", "dark", "89b4fa", std::nullopt, true, dark_fallback},
      {"custom", "light", "#12345", std::nullopt, false, light_fallback},
      {"system", "dark", "", 2, false, std::nullopt},
      {"system", "dark", "", 1, true, std::nullopt},
      {"system", "dark", "", std::nullopt, true, std::nullopt},
      {"Dark", "dark", "", 2, false, std::nullopt},  // not "dark": the desktop decides
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.theme = c.theme;
    cfg.custom_base = c.base;
    cfg.colors.primary = c.primary;
    auto spec = theme_from_config(cfg, [&] { return c.desktop; });
    EXPECT_EQ(spec.dark, c.dark) << c.theme << " " << c.base << " " << c.primary;
    EXPECT_EQ(spec.accent, c.accent) << c.theme << " " << c.base << " " << c.primary;
    EXPECT_EQ(spec.background.has_value(), std::string(c.theme) == "custom");
  }
}

}  // namespace
}  // namespace plimbar::app

namespace plimbar::app {
namespace {

TEST(AppTerminal, CandidatesFollowTheSettingThenTheEnvironment) {
  auto programs = [](const std::vector<TerminalCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
      out.push_back(c.program);
    return out;
  };
  const std::vector<std::string> fixed = {"gnome-terminal", "ptyxis",     "konsole",
                                          "xfce4-terminal", "lxterminal", "mate-terminal",
                                          "xterm"};
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), fixed.begin(), fixed.end());
    return first;
  };
  EXPECT_EQ(programs(terminal_candidates("kitty", "foot", "gnome")),
            (std::vector<std::string>{"kitty"}));
  EXPECT_EQ(programs(terminal_candidates("", "foot", "gnome")), (std::vector<std::string>{"foot"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "Plasma")), with({"konsole"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "ubuntu")),
            with({"gnome-terminal", "ptyxis"}));
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, "sway")), fixed);
  EXPECT_EQ(programs(terminal_candidates("", std::nullopt, std::nullopt)), fixed);
}

TEST(AppTerminal, AConfiguredProgramThatDoesNotStartIsReportedAlone) {
  Harness h([](config::Config& c) { c.terminal_command = "no-such-terminal-program"; });
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  ASSERT_TRUE(h.app.dialog.has_value());
  const auto& alert = std::get<AlertDialog>(*h.app.dialog);
  EXPECT_EQ(alert.title, "Cannot open terminal");
  EXPECT_TRUE(alert.body.starts_with("Failed to launch 'no-such-terminal-program': "))
      << alert.body;
}

TEST(AppTerminal, AStartedTerminalRunsInTheFolder) {
  Harness h([](config::Config& c) { c.terminal_command = "/bin/sh"; });
  // /bin/sh with no arguments reads the null device and ends at once; it is started, so no alert.
  h.exec.run(h.app.run_command(cmd::Command(cmd::CommandId::OpenTerminal)));
  EXPECT_FALSE(h.app.dialog.has_value());
}

TEST(AppTerminal, OutsideTheLocalDiskTheLocalOnlyCommandsSaySo) {
  Harness h;
  h.app.panel_mut(LEFT).vfs = std::make_shared<fstest::MemVfs>(plugin_host::Caps{}, "plugin");
  for (auto id : {cmd::CommandId::OpenTerminal, cmd::CommandId::FileProperties}) {
    h.app.dialog.reset();
    h.exec.run(h.app.run_command(cmd::Command(id)));
    ASSERT_TRUE(h.app.dialog.has_value());
    EXPECT_EQ(std::get<AlertDialog>(*h.app.dialog).title, "Not supported");
  }
}

}  // namespace
}  // namespace plimbar::app
