#pragma once
// The application's top-level message. The variant order is the messages' fixed numbering
// (0 to 63); private messages follow them (64, the configuration save falling due; 65, the
// drawer's Cancel of the running job; 66, a file's sniffed type for opening it; 67 to 69, the
// credential store's answers and a bookmarked connection opened off the GUI thread; 70, the
// dropped items found on disk; 71, a paste's copy items made ready off the GUI thread).
// Messages whose subsystem is not built yet carry the least they need to be routed.
// Nothing outside this process sees the numbers: messages live only between a task and the next
// update, never stored or sent to another program. Inside, the numbering is held by the size
// check after the variant and by the placeholder `Unused34`, which keeps the messages after it
// at their numbers; nothing reads a message's index.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <self_update/self_update.hpp>

#include "app/dialog.hpp"
#include "app/job_records.hpp"
#include "app/layer_names.hpp"
#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"
#include "drives/drive_actions.hpp"
#include "drives/drives.hpp"
#include "panel/panel_message.hpp"
#include "panel/panel_tabs.hpp"
#include "runtime/task.hpp"
#include "search_host/search_host.hpp"
#include "viewer_launch/viewer_staging.hpp"

namespace plimbar::app {

// 0 left, 1 right.
using panel::LEFT;
using panel::RIGHT;
using panel::Side;
inline constexpr Side other_side(Side s) {
  return s == LEFT ? RIGHT : LEFT;
}

namespace msg {
struct Panel {
  Side side = LEFT;
  panel::PanelMessage message;
};
struct Command {
  cmd::Command command;
};
struct KeyPressed {
  cmd::ChordKey key;
  cmd::Modifiers modifiers;
  bool captured = false;
};
struct ModifiersChanged {
  cmd::Modifiers modifiers;
};
struct PaneResized {
  std::uint32_t split = 0;
  float ratio = 0.5f;
};
struct WindowResized {
  float width = 0;
  float height = 0;
};
struct ConfigSaved {
  std::optional<std::string> error;
};
// A dialog view's message (or one a key turned into it).
struct Dialog {
  DialogMessage message;
};
struct JobProgress {
  std::uint64_t job_id = 0;
  ops::JobEvent event;
};
struct JobDone {
  std::uint64_t job_id = 0;
};
struct JobEnded {
  std::uint64_t job_id = 0;
};
struct SelectTab {
  Side side = LEFT;
  std::size_t index = 0;
};
struct CloseTab {
  Side side = LEFT;
  std::size_t index = 0;
};
// A tab-bar entry is the tab's key (TabList::key_at), which stays with the tab.
struct TabActivated {
  Side side = LEFT;
  std::uint64_t entry = 0;
};
struct TabCloseRequested {
  Side side = LEFT;
  std::uint64_t entry = 0;
};
// Events of search `search_id` in the order the search host sent them. `credit` holds the
// host's channel slot until the batch has been handled.
struct SearchEvent {
  std::uint64_t search_id = 0;
  std::vector<search_host::SearchEvent> events;
  std::shared_ptr<void> credit;
};
struct EditFile {
  std::string path;
  std::string mime;
};
struct ShellLineChanged {
  std::string text;
};
struct ShellLineSubmit {};
struct ShellInsertCursorPath {};
struct ShellFinished {
  std::string line;
  std::optional<std::string> output;
};
struct ReloadSide {
  Side side = LEFT;
};
struct ReapTick {};
struct ReapFinished {};
struct DrawerDragStart {};
struct DrawerDragMove {
  float y = 0;
};
struct DrawerDragEnd {};
struct DequeueJob {
  std::uint64_t job_id = 0;
};
struct CancelAllJobs {};
struct CloseRequested {};
struct RaiseWindow {};
struct ShowWindow {};
// A file prepared for the viewer: a staged copy, or a local file as it is (no folder); or why
// it could not be prepared.
struct ViewerStaged {
  viewer_launch::PrepareResult result = plimbar::unexpected(std::string());
};
// The access manifest of a file of a plugin store, or why it could not be written.
struct ViewerManifestReady {
  viewer_launch::PrepareResult result = plimbar::unexpected(std::string());
};
struct Unused34 {};
// The destinations of a transfer to another store, each with whether it exists.
struct TransferTargetsChecked {
  std::vector<TargetCheck> items;
  std::uint8_t reload_first = 0;
  std::uint8_t reload_second = NO_SIDE;
};
// The symbolic links found in a pack selection: a few of them, how many, and how many regular
// files the selection holds in all; `token` names the parked request the scan was made for.
struct PackSymlinksScanned {
  std::vector<std::string> links;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t token = 0;
};
// How an unlock attempt ended: the store opened, the password was wrong, or another failure.
namespace unlock_outcome {
struct Ok {};
struct WrongPassword {};
struct Failed {
  std::string error;
};
}  // namespace unlock_outcome
using UnlockOutcome =
    std::variant<unlock_outcome::Ok, unlock_outcome::WrongPassword, unlock_outcome::Failed>;
// The unlock task's answer for the Password dialog that started it: its location and store.
struct UnlockResult {
  Side side = LEFT;
  std::string location;
  plugin_host::VfsHandle vfs;
  UnlockOutcome outcome;
};
struct ClipboardText {
  std::optional<std::string> text;
};
struct FileHovered {};
struct FileHoverLeft {};
struct FilesDropped {
  std::vector<std::string> paths;
};
struct DropSettled {
  std::uint64_t generation = 0;
};
struct PointerMoved {
  float x = 0;
  float y = 0;
};
struct PointerReleased {};
// One folder of a side's size batch measured: its size (none when the walk was cancelled or
// failed), the entry's name in the batch's folder, the batch and the side; `last` when the task
// that measured it, which may measure several folders in turn, is done.
struct FolderSizeMeasured {
  std::optional<std::uint64_t> size;
  std::string name;
  std::uint64_t batch_id = 0;
  Side side = LEFT;
  bool last = true;
};
struct FsChanged {
  Side side = LEFT;
};
struct DrivesChanged {};
// A drive list and the number of the refresh that built it: a list older than the one shown
// is dropped.
struct DrivesListed {
  std::vector<drives::Drive> drives;
  std::uint64_t sequence = 0;
};
struct EjectDrive {
  std::string device;
};
struct MountDrive {
  std::string device;
  Side side = LEFT;
};
struct OpenTrash {
  Side side = LEFT;
};
struct DriveActionDone {
  drives::DriveOutcome outcome{std::nullopt};
  std::string device;
  Side side = LEFT;
  bool eject = false;
};
struct FsRefreshDue {
  Side side = LEFT;
  std::uint64_t generation = 0;
};
// The attributes task's end: the folder to show, one (path, error) per failed path, the side.
struct AttributesDone {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> failures;
  Side side = LEFT;
};
// The plugin executable the user chose, with its size and SHA-256 text.
struct PluginBinaryChosen {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};
// The install's end: the records the new plugin wrote, or the failure's text.
struct PluginInstallDone {
  std::vector<plugin_host::PluginManifest> manifests;
  std::optional<std::string> error;
};
struct CheckForUpdates {
  bool manual = false;
};
// The update check's end: its error text, no newer version, or the update offered.
struct UpdateCheckDone {
  bool manual = false;
  std::variant<std::string, selfupdate::NoUpdate, selfupdate::CachedUpdate> result;
};
struct UpdateProgressTick {};
// A download's end: the verified staged file, or the failure text.
struct UpdateDownloaded {
  std::expected<selfupdate::StagedUpdate, std::string> result;
};
// A relaunch that did not end the program.
struct UpdateFailed {
  std::string error;
};
struct InstallUpdate {};
struct RefreshTheme {};
// The throttled configuration save is due: the newest settings are written now.
struct ConfigSaveDue {};
// The drawer's Cancel: stops the job with that id when it still runs, and nothing else.
struct CancelJob {
  std::uint64_t job_id = 0;
};
// A local file opened in a panel, with the type its content was sniffed as off the GUI thread:
// an archive plugin that takes that type opens it, else it is run or handed to the desktop.
struct FileSniffed {
  Side side = LEFT;
  std::string path;
  std::string mime;
  std::uint64_t location_token = 0;  // the panel's location when the file was opened
};
// A saved share's password as the credential store gave it (none when it holds none), loaded
// off the GUI thread for reconnecting to (`edit` false) or editing share `index`.
struct ShareSecretLoaded {
  std::uint64_t index = 0;
  config::NetworkShare share;
  bool edit = false;
  std::optional<std::string> secret;
};
// A write to or a removal from the credential store ended; it logged its own outcome.
struct CredentialStoreDone {};
// A bookmarked connection opened off the GUI thread: the store and the path inside it for the
// active panel of `side`, which must still be the tab and location it was asked from.
struct LocationOpened {
  Side side = LEFT;
  plugin_host::VfsHandle vfs;
  std::string path;
  std::uint64_t tab_key = 0;
  std::uint64_t location_token = 0;
};
// The items of one drop that exist on disk, in drop order (checked off the GUI thread, since a
// hung mount or a drop of thousands of files must not stop the window).
struct DropChecked {
  std::vector<std::string> paths;
};
// A paste's copy items, each a source and its destination, built off the GUI thread (a file
// pasted into its own folder gets a free name there): copied from `src_vfs` into `dst_vfs`,
// directly when `local`, else after the destination check; `side` is listed again afterwards.
// A local paste's destinations are looked at there too: `exists` holds one flag per item
// (empty: not looked at yet).
struct PasteReady {
  std::vector<std::pair<std::string, std::string>> items;
  plugin_host::VfsHandle src_vfs;
  plugin_host::VfsHandle dst_vfs;
  Side side = LEFT;
  bool local = false;
  std::vector<bool> exists;
};
// The trash as listed off the GUI thread for the active panel of `side`, which must still be
// the tab and location it was asked from; `denied`: a trash folder could not be read.
struct TrashListed {
  Side side = LEFT;
  std::vector<std::string> entries;
  bool denied = false;
  std::uint64_t tab_key = 0;
  std::uint64_t location_token = 0;
};
}  // namespace msg

using AppMessage = std::variant<
    msg::Panel, msg::Command, msg::KeyPressed, msg::ModifiersChanged, msg::PaneResized,
    msg::WindowResized, msg::ConfigSaved, msg::Dialog, msg::JobProgress, msg::JobDone,
    msg::JobEnded, msg::SelectTab, msg::CloseTab, msg::TabActivated, msg::TabCloseRequested,
    msg::SearchEvent, msg::EditFile, msg::ShellLineChanged, msg::ShellLineSubmit,
    msg::ShellInsertCursorPath, msg::ShellFinished, msg::ReloadSide, msg::ReapTick,
    msg::ReapFinished, msg::DrawerDragStart, msg::DrawerDragMove, msg::DrawerDragEnd,
    msg::DequeueJob, msg::CancelAllJobs, msg::CloseRequested, msg::RaiseWindow, msg::ShowWindow,
    msg::ViewerStaged, msg::ViewerManifestReady, msg::Unused34, msg::TransferTargetsChecked,
    msg::PackSymlinksScanned, msg::UnlockResult, msg::ClipboardText, msg::FileHovered,
    msg::FileHoverLeft, msg::FilesDropped, msg::DropSettled, msg::PointerMoved,
    msg::PointerReleased, msg::FolderSizeMeasured, msg::FsChanged, msg::DrivesChanged,
    msg::DrivesListed, msg::EjectDrive, msg::MountDrive, msg::OpenTrash, msg::DriveActionDone,
    msg::FsRefreshDue, msg::AttributesDone, msg::PluginBinaryChosen, msg::PluginInstallDone,
    msg::CheckForUpdates, msg::UpdateCheckDone, msg::UpdateProgressTick, msg::UpdateDownloaded,
    msg::UpdateFailed, msg::InstallUpdate, msg::RefreshTheme, msg::ConfigSaveDue, msg::CancelJob,
    msg::FileSniffed, msg::ShareSecretLoaded, msg::CredentialStoreDone, msg::LocationOpened,
    msg::DropChecked, msg::PasteReady, msg::TrashListed>;

static_assert(std::variant_size_v<AppMessage> == 73);

using AppTask = Task<AppMessage>;

// A panel's task with its messages delivered as panel messages of `side`.
inline AppTask panel_task(panel::PanelTask task, Side side) {
  return std::move(task).map([side](panel::PanelMessage m) {
    return AppMessage{msg::Panel{side, std::move(m)}};
  });
}

}  // namespace plimbar::app
