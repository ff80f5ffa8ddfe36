#pragma once
// The state of the main window and the one place that changes it: `App::update` takes one
// message, changes the state and returns the work to do next as a task. Nothing here touches a
// widget; the window reads the state after each update and applies the requests it leaves in
// `window_requests`.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <plimbar/version.hpp>

#include "app/app_message.hpp"
#include "cmd/keymap.hpp"
#include "config/config.hpp"
#include "config/config_saver.hpp"
#include "panel/panel_tabs.hpp"
#include "plugin_host/manifest.hpp"
#include "plugin_host/plugin_host.hpp"

namespace plimbar::app {

// The version text of this build, compared with an offered update's.
inline constexpr std::string_view PROGRAM_VERSION = PLIMBAR_VERSION;

// The shortest time between two writes of config.toml: a burst of changes (a window being
// dragged larger, a folder whose watcher fires on every write) ends in one save.
inline constexpr std::chrono::milliseconds CONFIG_SAVE_INTERVAL{1000};
// How long a side waits after a folder-change notification before it lists again; further
// notifications meanwhile are folded into that one listing.
inline constexpr std::chrono::milliseconds FS_REFRESH_DELAY{300};

// The dialogs that the window core opens itself; the full dialog set comes with the dialogs.
struct AlertDialog {
  std::string title;
  std::string body;
};
struct QuitConfirmDialog {
  std::string job_label;
  std::size_t selection = 0;
};
using Dialog = std::variant<AlertDialog, QuitConfirmDialog>;

// What the window does for the state after an update (the toolkit's side of a task).
namespace request {
struct Exit {};
struct SetClipboard {
  std::string text;
};
struct Raise {
  bool attention = false;
};
struct FocusShellLine {};
}  // namespace request
using WindowRequest =
    std::variant<request::Exit, request::SetClipboard, request::Raise, request::FocusShellLine>;

// What a command does at application level.
namespace action {
struct Alert {
  std::string title;
  std::string body;
};
struct Panel {
  panel::PanelMessage message;
  Side side = LEFT;
};
// The other side shows `path` of the store the active panel lists through.
struct ShowInOtherPanel {
  Side target = RIGHT;
  std::string path;
};
struct SwitchSide {};
struct Escape {};
struct NewTab {
  std::string path;
  Side side = LEFT;
};
struct CloseTab {
  Side side = LEFT;
};
struct CycleTab {
  std::int32_t step = 1;
  Side side = LEFT;
};
struct AddBookmark {
  std::string path;
};
struct Terminal {
  std::string folder;
};
struct Exit {};
struct CopyNames {
  std::vector<std::string> paths;
};
// A command whose dialog or service is not part of the window yet: logged, nothing else.
struct Unavailable {
  cmd::CommandId command = cmd::CommandId::CursorUp;
};
}  // namespace action
using AppAction = std::variant<action::Alert, action::Panel, action::ShowInOtherPanel,
                               action::SwitchSide, action::Escape, action::NewTab, action::CloseTab,
                               action::CycleTab, action::AddBookmark, action::Terminal,
                               action::Exit, action::CopyNames, action::Unavailable>;

// Where App::init finds its settings and plugins; the defaults are the program's own.
struct InitOptions {
  std::optional<std::filesystem::path> settings_path;
  std::filesystem::path plugin_dir;  // the folder of the running program
  std::optional<std::filesystem::path> user_plugins_dir;
  std::string program_version;
  // The clock for the update-check decision.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // The running program's folders.
  static InitOptions for_program();
};

// An open window's pointer and drag state used by the subscriptions.
struct PointerState {
  std::optional<std::pair<float, float>> position;
  bool file_hover = false;
};

class App {
 public:
  config::Config config;
  std::optional<std::filesystem::path> settings_path;
  std::shared_ptr<config::ConfigSaver> saver;
  cmd::Keymap keymap;
  std::array<std::optional<panel::TabList>, 2> tabs;
  Side active_side = LEFT;
  float split_ratio = 0.5f;  // of the two panes, 0.1 to 0.9
  std::optional<Dialog> dialog;
  std::vector<plugin_host::PluginManifest> plugins;
  std::filesystem::path plugin_dir;
  std::shared_ptr<plugin_host::PluginHosts> plugin_hosts;
  plugin_host::VfsHandle local_vfs;
  std::optional<config::CachedUpdate> available_update;
  std::string shell_line;
  cmd::Modifiers modifiers;
  PointerState pointer;
  bool quit_after_job = false;
  bool exiting = false;
  bool update_installing = false;
  // The configuration save: one is scheduled, and the settings changed since the last one.
  bool save_scheduled = false;
  // The settings as last handed to a save; an unchanged record is not written again (a panel
  // showing the settings folder would otherwise list and save in a circle).
  std::optional<config::Config> last_saved;
  // Per side: the generation of the folder-change refresh waiting to run, if any.
  std::array<std::uint64_t, 2> fs_refresh_generation{0, 0};
  std::array<bool, 2> fs_refresh_pending{false, false};
  std::vector<WindowRequest> window_requests;

  // Builds the state from the settings file and returns the tasks that list the active tab of
  // each side (and the update check when it is due).
  static std::pair<App, AppTask> init(const InitOptions& options);

  [[nodiscard]] AppTask update(AppMessage message);

  // Key presses, commands and actions.
  AppTask key_pressed(const msg::KeyPressed& key);
  std::vector<AppAction> command_actions(const cmd::Command& command) const;
  AppTask run_command(cmd::Command command);
  AppTask perform(AppAction action);
  AppTask on_panel_message(Side side, panel::PanelMessage message);

  // Tabs.
  panel::PanelState& panel_mut(Side side) { return tabs[side]->active(); }
  const panel::PanelState& panel(Side side) const { return tabs[side]->active(); }
  panel::TabList& tab_list(Side side) { return *tabs[side]; }
  const panel::TabList& tab_list(Side side) const { return *tabs[side]; }
  AppTask select_tab(Side side, std::size_t index);
  AppTask close_tab(Side side, std::size_t index);
  AppTask reload_panels(std::initializer_list<Side> sides);
  AppTask restore_panel_scroll(Side side);
  void sync_tabs_to_config();

  // The configuration is written at most once per CONFIG_SAVE_INTERVAL, on the blocking pool,
  // always from the newest settings.
  AppTask save_config_task();
  // At the end of the run: writes a save that is still waiting for its interval, here and now.
  void flush_pending_save();

  // Quitting.
  AppTask request_quit();
  void exit_now();
  bool exit_requested() const { return exiting; }

 private:
  AppTask dispatch(AppMessage& message);
  AppTask open_file_request(Side side, const std::string& path);
  AppTask fs_changed(Side side);
  // Answers a message kind that is not wired yet: an info line, and an alert when a user's key
  // or click sent it.
  AppTask not_available_yet(std::string_view kind, bool sent_by_user);
};

// Whether the automatic update check is due at `now`.
bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now);

}  // namespace plimbar::app
