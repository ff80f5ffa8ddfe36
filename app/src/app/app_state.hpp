#pragma once
// The state of the main window and the one place that changes it: `App::update` takes one
// message, changes the state and returns the work to do next as a task. Nothing here touches a
// widget; the window reads the state after each update and applies the requests it leaves in
// `window_requests`. Jobs, dialogs, the search session, drives, folder sizes, drop and paste,
// self-update, viewers and plugins are parts of their own (app/parts/), some with the update of
// their messages; what needs several parts stays here.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <plimbar/version.hpp>

#include "app/app_message.hpp"
#include "app/dialog.hpp"
#include "app/parts/dialogs.hpp"
#include "app/parts/drives.hpp"
#include "app/parts/drop.hpp"
#include "app/parts/folder_sizes.hpp"
#include "app/parts/jobs.hpp"
#include "app/parts/plugins.hpp"
#include "app/parts/search.hpp"
#include "app/parts/self_update.hpp"
#include "app/parts/viewers.hpp"
#include "cmd/keymap.hpp"
#include "config/config.hpp"
#include "config/config_saver.hpp"
#include "panel/panel_tabs.hpp"
#include "plugin_host/thread_pool.hpp"

namespace plimbar::app {

// The version text of this build, compared with an offered update's.
inline constexpr std::string_view PROGRAM_VERSION = PLIMBAR_VERSION;

// The shortest time between two writes of config.toml: a burst of changes (a window being
// dragged larger, a folder whose watcher fires on every write) ends in one save.
inline constexpr std::chrono::milliseconds CONFIG_SAVE_INTERVAL{1000};
// Folder-change reloads of one side: the first change after a quiet window reloads at once,
// further changes within the window end in one reload at its end.
struct RefreshThrottle {
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::uint64_t generation = 0;
  bool pending = false;
};

// The answers to a conflict question.
namespace conflict_choice {
inline constexpr std::uint8_t SKIP = 0;
inline constexpr std::uint8_t SKIP_ALL = 1;
inline constexpr std::uint8_t OVERWRITE = 2;
inline constexpr std::uint8_t OVERWRITE_ALL = 3;
inline constexpr std::uint8_t CANCEL = 255;
}  // namespace conflict_choice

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
// Focus the single-line input of the dialog just opened.
struct FocusDialogInput {};
// Scroll the open dialog's list to an absolute vertical offset.
struct ScrollDialogList {
  float offset = 0;
};
// Read the clipboard and deliver what it holds as ClipboardText.
struct ReadClipboard {};
// Show the file chooser for a plugin executable; the choice comes back as PluginBinaryChosen
// (with its size and digest), a cancel as the dialog's Cancel.
struct ChoosePluginFile {};
}  // namespace request
using WindowRequest =
    std::variant<request::Exit, request::SetClipboard, request::Raise, request::FocusShellLine,
                 request::FocusDialogInput, request::ScrollDialogList, request::ChoosePluginFile,
                 request::ReadClipboard>;

// What a command does at application level. The variant lists the members in their fixed
// numbering (0 Help to 33 FolderSizes, 20 unused); members whose dialog or service is not part
// of the window yet are left out of the list until they come, and the two members of the window
// core's own (ShowInOtherPanel, Unavailable) follow the numbered ones. Actions never leave the
// process: `run_command` makes them and `perform` takes them in the same update step. The
// numbers are therefore only names in the comments below; the command tests check that the
// first members keep their order.
namespace action {
// 0: the keyboard shortcuts.
struct Help {};
// 1
struct Alert {
  std::string title;
  std::string body;
};
// 7: the mark-by-mask dialog; `mark` false unmarks.
struct SelectMask {
  bool mark = true;
};
// 8: the display-filter dialog.
struct Filter {};
// 9: the search dialog on `folder`, with the form and results of the last search.
struct Search {
  std::string folder;
};
// 16: the settings dialog on the page it showed last.
struct Settings {};
// 17
struct About {};
// 18
struct Panel {
  panel::PanelMessage message;
  Side side = LEFT;
};
// 19
struct SwitchSide {};
// 21
struct Escape {};
// 22
struct NewTab {
  std::string path;
  Side side = LEFT;
};
// 23
struct CloseTab {
  Side side = LEFT;
};
// 24
struct CycleTab {
  std::int32_t step = 1;
  Side side = LEFT;
};
// 26
struct AddBookmark {
  std::string path;
};
// 28
struct Terminal {
  std::string folder;
};
// 29
struct Exit {};
// 30
struct CopyNames {
  std::vector<std::string> paths;
};
// 31: paste the files named on the clipboard into the active folder.
struct Paste {};
// 2: the attributes dialog on the active panel.
struct Attributes {
  std::vector<std::string> paths;
  std::uint32_t mode = 0;
};
// 3
struct Rename {
  std::string path;
  std::string name;
};
// 4: the multi-rename dialog for these entries of the active panel's folder, whose final
// component is `folder` (empty at the root).
struct MultiRename {
  std::vector<plugin_host::VfsEntry> entries;
  std::string folder;
};
// 5: the synchronize dialog over the files of both panels' folders.
struct Synchronize {
  std::string left_path;
  std::string right_path;
  std::vector<SyncRow> rows;
  std::vector<SyncModeStatuses> mode_statuses;
  bool compare_time = true;
};
// 6
struct CopyMove {
  std::vector<std::string> paths;
  std::string destination;
  bool is_move = false;
};
// 11
struct Mkdir {
  std::string folder;
};
// 12: the pack dialog for `paths`, the archive going into `folder` under the name `name`
// (before its extension); the paths come from `side`'s panel.
struct Pack {
  std::vector<std::string> paths;
  std::string folder;
  std::string name;
  Side side = LEFT;
};
// 13
struct Delete {
  std::vector<std::string> paths;
  bool permanent = false;
};
// 25: open a local file in the editor configured for its type.
struct Edit {
  std::string path;
};
// 27: each file in a viewer window of its own.
struct View {
  std::vector<std::string> paths;
};
// 32: a manual update check.
struct CheckUpdates {};
// 33: measure the visible folders of the active panel.
struct FolderSizes {};
// The other side shows `path` of the store the active panel lists through.
struct ShowInOtherPanel {
  Side target = RIGHT;
  std::string path;
};
// The connection form, the saved network shares and the bookmarks dialogs.
struct Connect {};
struct NetworkShares {};
struct Bookmarks {};
// A command whose dialog or service is not part of the window yet: logged, nothing else.
struct Unavailable {
  cmd::CommandId command = cmd::CommandId::CursorUp;
};
}  // namespace action
// clang-format off
using AppAction = std::variant<
    action::Help,              // 0
    action::Alert,             // 1
    action::Attributes,        // 2
    action::Rename,            // 3
    action::MultiRename,       // 4
    action::Synchronize,       // 5
    action::CopyMove,          // 6
    action::SelectMask,        // 7
    action::Filter,            // 8
    action::Search,            // 9
    action::Connect,           // 10
    action::Mkdir,             // 11
    action::Pack,              // 12
    action::Delete,            // 13
    action::NetworkShares,     // 14
    action::Bookmarks,         // 15
    action::Settings,          // 16
    action::About,             // 17
    action::Panel,             // 18
    action::SwitchSide,        // 19
    action::Escape,            // 21
    action::NewTab,            // 22
    action::CloseTab,          // 23
    action::CycleTab,          // 24
    action::Edit,              // 25
    action::AddBookmark,       // 26
    action::View,              // 27
    action::Terminal,          // 28
    action::Exit,              // 29
    action::CopyNames,         // 30
    action::Paste,             // 31
    action::CheckUpdates,      // 32
    action::FolderSizes,       // 33
    action::ShowInOtherPanel,
    action::Unavailable>;
// clang-format on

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

// What the program's start hands the application: the local store, which local panels list
// through, and the pool that runs the blocking work of its tasks.
struct Services {
  plugin_host::VfsHandle local_vfs;
  std::reference_wrapper<plugin_host::ThreadPool> blocking_pool;

  // The process's own, fetched once by the program's start (and by tests standing in for it).
  static Services of_process();
};

class App {
 public:
  // The members are destroyed in the reverse of this order, and some stop things as they go:
  // the viewers go first (their list kills every viewer still running and removes its staged
  // files); the plugin hosts shut every plugin process down before the search logs' folder is
  // removed and before the tabs let go of the stores that talked to those plugins; the settings
  // saver goes after everything that could still ask for a save. Keep the parts in this order.
  config::Config config;
  std::optional<std::filesystem::path> settings_path;
  std::shared_ptr<config::ConfigSaver> saver;
  cmd::Keymap keymap;
  std::array<std::optional<panel::TabList>, 2> tabs;
  Side active_side = LEFT;
  float split_ratio = 0.5f;  // of the two panes, 0.1 to 0.9
  Dialogs dialogs;
  SearchSession search;
  Plugins plugins;
  plugin_host::VfsHandle local_vfs;
  // The pool the window's executor runs blocking work on; set by `init`.
  plugin_host::ThreadPool* blocking_pool = nullptr;
  std::string shell_line;
  cmd::Modifiers modifiers;
  DropAndPaste drop;
  Jobs jobs;
  bool exiting = false;
  SelfUpdate self_update;
  // The configuration save: one is scheduled, and the settings changed since the last one.
  bool save_scheduled = false;
  // The settings as last handed to a save; an unchanged record is not written again (a panel
  // showing the settings folder would otherwise list and save in a circle).
  std::optional<config::Config> last_saved;
  std::array<RefreshThrottle, 2> refresh_throttles{};
  // The monotonic clock of the throttle (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  Drives drives;
  std::vector<WindowRequest> window_requests;
  FolderSizeBatches folder_sizes;
  Viewers viewers;

  // Builds the state from the settings file and returns the tasks that list the active tab of
  // each side (and the update check when it is due).
  static std::pair<App, AppTask> init(const InitOptions& options, Services services);

  [[nodiscard]] AppTask update(AppMessage message);

  // Key presses, commands and actions.
  AppTask key_pressed(const msg::KeyPressed& key);
  std::vector<AppAction> command_actions(const cmd::Command& command) const;
  AppTask run_command(cmd::Command command);
  AppTask perform(AppAction action);
  // The plugin records whose id `disabled_plugins` does not list, in registry order.
  std::vector<plugin_host::PluginManifest> enabled_plugins() const;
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

  // Dialogs: the one place that changes the open dialog, its confirmation and execution.
  AppTask handle_dialog_message(DialogMessage message);
  // Takes the open dialog out and executes it; nothing open, nothing done.
  AppTask confirm_dialog();
  AppTask execute_dialog(Dialog dialog);
  // Opens `file` with the editor `command`; a command that does not split or a program that
  // does not start opens the editor alert.
  void start_editor(const std::string& command, const std::string& file);
  void set_dialog_size(DialogKind kind, float width, float height);
  // A plain key while a dialog is open: a task (maybe empty) when the dialog used it, none when
  // the key goes on to the key map.
  std::optional<AppTask> dialog_key_task(const cmd::ChordKey& key);
  // Settings: a fresh settings dialog on the remembered page; the open one rebuilt from the
  // settings on its own page (nothing when another dialog is open); its messages; the key
  // capture, which takes every key first while a command's new chord is awaited.
  Dialog settings_dialog_state() const;
  void refresh_settings_dialog();
  AppTask apply_settings_message(SettingsMessage message);
  std::optional<AppTask> capture_key(const msg::KeyPressed& key);
  // Plugin installation: the chooser's result, the confirmation dialog's messages, the end.
  AppTask plugin_binary_chosen(msg::PluginBinaryChosen& chosen);
  AppTask handle_plugin_install_message(PluginInstallMessage message);
  AppTask plugin_install_done(msg::PluginInstallDone& done);
  // Cancel and Escape: stop the search, remember the search and settings category, drop what
  // waits behind the dialog, close. (A search left running would scan on for a dialog that
  // drops every hit, and the reopened dialog would offer no Stop.)
  void cancel_dialog();
  void escape_dialog();
  // Search: starts the confirmed form's search (a blank mask only resets the dialog), feeds a
  // batch of events to the open dialog, shows a hit in the active panel on the local disk, and
  // lists all hits in the active panel.
  AppTask start_search(dlg::Search form);
  void search_events(msg::SearchEvent& batch);
  AppTask open_search_hit(const std::string& path);
  AppTask show_search_results(std::vector<std::string> results);
  // The search dialog's OpenRow, ShowInPanel, Preview, Edit and ViewLog.
  AppTask search_hit_action(const SearchMessage& message);
  // The local folder a search started from `side` covers: the panel's folder, or at the root
  // of a search or trash listing the folder it was opened from; none for a panel that is not
  // on the local disk (an archive, a connection).
  std::optional<std::string> search_root(Side side) const;
  // The side and store of `side`'s active panel, kept by dialogs that carry its paths.
  DialogOrigin dialog_origin(Side side) const;
  // Network connections, saved shares, bookmarks and the Password dialog.
  AppTask open_connect_dialog();
  AppTask execute_connect(dlg::Connect form);
  AppTask handle_network_message(NetworkMessage& message);
  AppTask handle_bookmarks_message(BookmarksMessage& message);
  AppTask start_unlock();
  AppTask unlock_result(msg::UnlockResult& result);
  AppTask share_secret_loaded(msg::ShareSecretLoaded& loaded);
  AppTask location_opened(msg::LocationOpened& opened);
  // Opens a saved location in `side`'s active panel the way start-up reopens a tab: a local
  // folder, a folder inside an archive, or a folder of a saved connection (whose password is
  // loaded off the GUI thread).
  AppTask open_saved_location(Side side, const std::string& location);
  // File jobs.
  // A local copy or move: queued, or parked behind a conflict question.
  AppTask queue_transfer(bool is_move, std::vector<ops::CopyItem> items, std::uint8_t reload_first,
                         std::uint8_t reload_second);
  // The same with the destinations already looked at (`exists`, one flag per item), as a paste's
  // items come from the pool, so that no file-system call holds up the update step.
  AppTask queue_checked_transfer(bool is_move, std::vector<ops::CopyItem> items,
                                 const std::vector<bool>& exists, std::uint8_t reload_first,
                                 std::uint8_t reload_second);
  // A transfer between stores whose destinations were checked: queued, or parked likewise.
  AppTask apply_conflict_choices(std::vector<TargetCheck> items, std::uint8_t reload_first,
                                 std::uint8_t reload_second);
  // Starts the front of the waiting queue, if any.
  AppTask start_next_job();
  // The job the drawer shows: the one in the slot, else the kept outcome while
  // `auto_close_progress` is off; null when there is none.
  const Job* drawer_job() const;
  // Applies an answer of the open conflict question (see conflict_choice) to the transfer it was
  // built from; nothing when no conflict question is open.
  [[nodiscard]] AppTask answer_conflict(std::uint8_t choice);
  // Drops the parked transfers, and the parked pack request while its link question is open:
  // their question was closed or replaced, so no later answer may reach them.
  void drop_parks();
  // The sides whose local folder no longer exists (on a drive just unmounted).
  std::vector<Side> sides_with_missing_folder() const;

  // Self-update: the check, the download with its progress, the dialog's actions.
  AppTask check_for_updates(bool manual);
  AppTask update_check_done(msg::UpdateCheckDone& done);
  AppTask update_progress_tick();
  AppTask update_downloaded(msg::UpdateDownloaded& done);
  AppTask update_relaunch_failed(std::string error);
  // The toolbar button: the update dialog, and the download unless one runs already.
  AppTask install_update();
  // Starts the download of the available update; while one runs, only shows its dialog.
  AppTask start_update_install();
  // The update dialog's buttons: 0 download or retry, 1 restart now, 2 later or close.
  AppTask update_action(std::uint8_t action);
  // Replaces the program with the staged update and starts it, on the blocking pool.
  AppTask start_relaunch();

  // Quitting.
  AppTask request_quit();
  // The quit question's confirmation: ends the program now when no job runs, else cancels the
  // running job, empties the queue and ends the program once the job is done.
  [[nodiscard]] AppTask confirm_quit();
  void exit_now();
  bool exit_requested() const { return exiting; }

  // Drops, pastes and row drags: copies `paths` of `src` into the folder of `side`'s panel (a
  // file pasted into its own folder under a free "Copy" name); none when nothing is given.
  AppTask paste_paths(plugin_host::VfsHandle src, std::vector<std::string> paths, Side side);
  // The side under the pointer; the active side while the pointer or the window size is unknown.
  Side target_side() const;

  // Folder sizes of the folder `side` shows: `names` join the side's batch (a new one when the
  // side shows another folder or store than its batch); measuring starts at once.
  AppTask queue_folder_sizes(Side side, std::vector<std::string> names);
  // Starts queued measurements of `side` while fewer than `size_jobs_max` run.
  AppTask dir_size_pump(Side side);
  // Cancels and removes the batch of a side whose panel moved to another folder or store.
  void check_folder_size_batches();
  // The end of an event-loop turn, before the window is drawn: panels whose order waits for
  // folder sizes are sorted once, the cursor staying on its entry.
  void end_turn();

 private:
  AppTask dispatch(AppMessage& message);
  AppTask open_file_request(Side side, const std::string& path);
  AppTask file_sniffed(msg::FileSniffed m);
  AppTask shell_line_submit();
  AppTask shell_finished(msg::ShellFinished m);
  AppTask shell_insert_cursor_path();
  AppTask edit_file(msg::EditFile m);
  AppTask folder_size_measured(msg::FolderSizeMeasured m);
  AppTask fs_changed(Side side);
  AppTask attributes_applied(msg::AttributesDone done);
  AppTask execute_copy_move(dlg::CopyMove dialog, Side side);
  AppTask job_progress(std::uint64_t id, ops::JobEvent event);
  AppTask job_done(std::uint64_t id);
  AppTask job_ended(std::uint64_t id);
  AppTask fs_refresh_due(Side side, std::uint64_t generation);
  // Drives and trash.
  AppTask refresh_drives_task();
  AppTask drives_listed(msg::DrivesListed& m);
  AppTask start_drive_action(Side side, bool eject, std::string device);
  AppTask drive_action_done(msg::DriveActionDone& m);
  AppTask open_trash(Side side);
  AppTask trash_listed(msg::TrashListed& listed);
  // The viewer: starting it for files of the active panel, and for files made ready for it.
  AppTask view_files(std::vector<std::string> paths);
  // Files of the local disk, whatever the active panel lists (search hits, the search log).
  AppTask view_local_files(std::vector<std::string> paths);
  AppTask viewer_staged(msg::ViewerStaged& m);
  AppTask viewer_manifest_ready(msg::ViewerManifestReady& m);
  // Drops, the clipboard's paths and row drags.
  AppTask clipboard_text(msg::ClipboardText& m);
  AppTask drop_settled(std::uint64_t generation);
  AppTask pointer_released();
  AppTask paste_ready(msg::PasteReady& m);
};

// A saved location that runs through a local archive: the archive reopened through the plugin
// that packs its kind, with the folder holding the archive as the way out; none otherwise.
std::optional<std::pair<panel::PanelState, panel::PanelTask>> open_archive_location(
    const App& app, const std::string& location);

// Whether the panel lists local files (a local folder, search results, the trash), whose paths
// may go to local programs.
bool lists_local_files(const panel::PanelState& p);

// Whether the automatic update check is due at `now`.
bool update_check_due(const config::Config& config, std::chrono::system_clock::time_point now);

// Where a dialog list scrolls to keep `row` visible: the new offset, or none when the row is
// already in view (the offset stays). A viewport never measured puts the row third from the top.
std::optional<float> scroll_list_to_row(std::uint64_t row, float row_height, float offset,
                                        float viewport_height);

}  // namespace plimbar::app
