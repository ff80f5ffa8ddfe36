#pragma once
// The application's top-level message. The variant order is the messages' fixed numbering
// (0 to 63); one private message follows them (64, the configuration save falling due).
// Messages whose subsystem is not built yet carry the least they need to be routed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"
#include "panel/panel_message.hpp"
#include "panel/panel_tabs.hpp"
#include "runtime/task.hpp"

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
struct Dialog {};
struct JobProgress {
  std::uint64_t job_id = 0;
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
struct SearchEvent {
  std::uint64_t search_id = 0;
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
struct ViewerStaged {};
struct ViewerManifestReady {};
struct Unused34 {};
struct TransferTargetsChecked {};
struct PackSymlinksScanned {};
struct UnlockResult {
  Side side = LEFT;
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
struct FolderSizeMeasured {
  Side side = LEFT;
  std::uint64_t batch_id = 0;
  std::string folder;
  std::uint64_t size = 0;
};
struct FsChanged {
  Side side = LEFT;
};
struct DrivesChanged {};
struct DrivesListed {};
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
struct DriveActionDone {};
struct FsRefreshDue {
  Side side = LEFT;
  std::uint64_t generation = 0;
};
struct AttributesDone {};
struct PluginBinaryChosen {};
struct PluginInstallDone {};
struct CheckForUpdates {
  bool manual = false;
};
struct UpdateCheckDone {
  bool manual = false;
};
struct UpdateProgressTick {};
struct UpdateDownloaded {};
struct UpdateFailed {
  std::string error;
};
struct InstallUpdate {};
struct RefreshTheme {};
// The throttled configuration save is due: the newest settings are written now.
struct ConfigSaveDue {};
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
    msg::UpdateFailed, msg::InstallUpdate, msg::RefreshTheme, msg::ConfigSaveDue>;

static_assert(std::variant_size_v<AppMessage> == 65);

// The name of the message's kind ("ShellLineSubmit"), for log lines.
std::string_view message_kind_name(const AppMessage& message);

using AppTask = Task<AppMessage>;

// A panel's task with its messages delivered as panel messages of `side`.
inline AppTask panel_task(panel::PanelTask task, Side side) {
  return std::move(task).map([side](panel::PanelMessage m) {
    return AppMessage{msg::Panel{side, std::move(m)}};
  });
}

}  // namespace plimbar::app
