// Key presses to commands, commands to actions, and the actions the window core runs itself.
#include <algorithm>
#include <cstdlib>

#include "app/app_state.hpp"
#include "app/app_terminal.hpp"
#include "app/jobs.hpp"
#include "app/pack.hpp"
#include "app/rename_sync.hpp"
#include "editor/mime.hpp"
#include "i18n/localizer.hpp"
#include "panel/panel_path.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

// Log target shared by this file's log lines, so a failed terminal start and an unavailable
// command appear under one name.
constexpr std::string_view TARGET = "plimbar::app::command";

using cmd::CommandId;
namespace pm = panel::msg;

// A key holds either a character or a named key; get_if gives null for the other kind, so a named
// key compares as false instead of throwing. The match is exact, so a caller that accepts both
// letter cases must test both.
bool is_char(const cmd::ChordKey& key, char32_t c) {
  const auto* ch = std::get_if<char32_t>(&key);
  return ch != nullptr && *ch == c;
}
bool is_named(const cmd::ChordKey& key, cmd::NamedKey named) {
  const auto* k = std::get_if<cmd::NamedKey>(&key);
  return k != nullptr && *k == named;
}
// Ctrl or logo held, neither shift nor alt.
bool command_modifier(const cmd::Modifiers& m) {
  // Ctrl and logo count the same, so one test serves keyboards that use either. Ctrl+C passes,
  // Ctrl+Shift+C does not.
  return (m.ctrl || m.logo) && !m.shift && !m.alt;
}

// The extension of a name ("a.TXT" -> "TXT"); none for "Makefile" or ".bashrc".
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // Three cases have no extension: no dot at all, a single leading dot, and a dot at the very end
  // such as "a.". Only the last dot counts, so "x.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Whether `path` lies inside a trash folder: it or an ancestor is named .Trash or .Trashes, or
// is a `files` folder whose parent is named Trash or begins with .Trash.
bool inside_trash_folder(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last slash is also handled. When no slash is
  // left, end becomes path.size() and start moves one past it, which ends the loop; an empty path
  // takes one turn and adds nothing.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    // Empty pieces from a leading, doubled or trailing slash are dropped, so the neighbour test
    // below compares real folder names.
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".Trash" || parts[i] == ".Trashes") return true;
    // A "files" folder counts only directly below its trash folder.
    // "/home/u/.local/share/Trash/files/a" matches because "Trash" stands just before "files", and
    // "/mnt/.Trash-1000/files/b" matches by prefix; "/home/u/Trash/a" does not, having no "files"
    // part.
    if (parts[i] == "files" && i > 0 &&
        (parts[i - 1] == "Trash" || parts[i - 1].starts_with(".Trash")))
      return true;
  }
  return false;
}

}  // namespace

// Key presses ------------------------------------------------------------------------------

AppTask App::key_pressed(const msg::KeyPressed& key) {
  // The steps below run from the most specific user of a key to the least, and the first that
  // takes it returns. Moving a step changes which part of the window wins a key that several could
  // use.
  const cmd::Modifiers& m = key.modifiers;
  // A chord being captured for a command takes every key first.
  if (auto task = capture_key(key)) return std::move(*task);
  // Copying a command's whole output or an alert's text, also from a focused text view. The
  // letter is compared as the key map folds it: the window reports ctrl+c as the key 'C'.
  const bool c_key = is_char(key.key, U'c') || is_char(key.key, U'C');
  // This test comes before any look at key.captured; after it, a text view that took the key would
  // block the copy. A dialog of another kind falls through to the later steps.
  if (c_key && command_modifier(m) && dialogs.current) {
    if (const auto* output = std::get_if<dlg::CommandOutput>(&*dialogs.current)) {
      // The text is copied, not moved, since the dialog stays open and still shows it.
      window_requests.emplace_back(request::SetClipboard{output->output});
      return {};
    }
    if (const auto* alert = std::get_if<AlertDialog>(&*dialogs.current)) {
      window_requests.emplace_back(request::SetClipboard{alert->title + "\n" + alert->body});
      return {};
    }
  }
  // The open dialog's own keys come before the key map.
  if (m.empty() && !key.captured && dialogs.current) {
    // An empty result means the dialog has no use for this key, and the search goes on. A command
    // found later is still held back by run_command while the dialog is open.
    if (auto task = dialog_key_task(key.key)) return std::move(*task);
  }
  if (is_named(key.key, cmd::NamedKey::Enter) && command_modifier(m))
    return update(msg::ShellInsertCursorPath{});
  if (m.empty()) {
    // The active side is asked first, so if both path editors have a completion list open, the key
    // goes to the one in the active panel.
    const Side order[2] = {active_side, other_side(active_side)};
    // Escape is tried before the captured check, so it closes a completion list even when the path
    // field has taken the key. One press closes one list and does nothing else.
    if (is_named(key.key, cmd::NamedKey::Escape)) {
      for (Side s : order)
        if (panel(s).path_editor.completion) return on_panel_message(s, pm::CompletionClosed{});
    }
    // An unmodified key that a widget has taken ends here; otherwise typing in a text field would
    // also run panel commands.
    if (key.captured) return {};
    for (Side s : order) {
      // Only the first side with an open list is considered, and the break keeps the other side
      // from reacting. Keys other than Up and Down then go on to the key map with the list still
      // open.
      if (!panel(s).path_editor.completion) continue;
      if (is_named(key.key, cmd::NamedKey::Down))
        return on_panel_message(s, pm::CompletionMoved{1});
      if (is_named(key.key, cmd::NamedKey::Up)) return on_panel_message(s, pm::CompletionMoved{-1});
      break;
    }
  }
  // The same rule for keys with modifiers. Together with the earlier check it means no captured
  // key reaches the key map.
  if (!m.empty() && key.captured) return {};
  if (auto command = cmd::command_for_key(keymap, key.key, m))
    return run_command(std::move(*command));
  return {};
}

// Commands ---------------------------------------------------------------------------------

AppTask App::run_command(cmd::Command command) {
  // Commands are dropped while a dialog is open, because many of them would replace
  // dialogs.current and lose what the user has entered. Escape and ExitApp are let through.
  if (dialogs.current && command.id != CommandId::Escape && command.id != CommandId::ExitApp)
    return {};
  // The whole action list is built before the first action runs, so all of it is based on the
  // state at the key press. perform changes state at once and in list order; only the tasks it
  // returns are batched.
  std::vector<AppTask> tasks;
  for (AppAction& a : command_actions(command))
    tasks.push_back(perform(std::move(a)));
  return AppTask::batch(std::move(tasks));
}

// Decides without changing anything: it reads the active panel and returns actions that carry
// their own copies of paths and side. An empty list means there is nothing to act on; a refusal
// the user should see is returned as an Alert action.
std::vector<AppAction> App::command_actions(const cmd::Command& command) const {
  const Side side = active_side;
  const panel::PanelState& active = panel(side);
  auto to_panel = [side](panel::PanelMessage m) -> std::vector<AppAction> {
    return {action::Panel{std::move(m), side}};
  };
  switch (command.id) {
    case CommandId::CursorUp:
      return to_panel(pm::CursorUp{});
    case CommandId::CursorDown:
      return to_panel(pm::CursorDown{});
    case CommandId::PageUp:
      return to_panel(pm::PageUp{});
    case CommandId::PageDown:
      return to_panel(pm::PageDown{});
    case CommandId::GoToFirstFile:
      return to_panel(pm::CursorFirst{});
    case CommandId::GoToLastFile:
      return to_panel(pm::CursorLast{});
    case CommandId::GoToParent:
      return to_panel(pm::GoToParent{});
    case CommandId::GoToRoot:
      return to_panel(pm::NavigateTo{"/"});
    case CommandId::GotoPreviousLocalHistory:
      return to_panel(pm::HistoryBack{});
    case CommandId::GotoNextLocalHistory:
      return to_panel(pm::HistoryForward{});
    case CommandId::OpenDirectory:
      return to_panel(pm::Activate{});
    case CommandId::SwitchHidden:
      return to_panel(pm::ToggleHidden{});
    case CommandId::RereadSource:
      return to_panel(pm::Refresh{});
    case CommandId::OpenInOtherPanel: {
      // The fallback is the current folder. With the cursor on folder "docs" in "/home/u" the
      // other side gets "/home/u/docs"; with the cursor on a file it gets "/home/u".
      std::string target = active.path;
      if (auto name = active.cursor_entry_name()) {
        const auto* e = active.visible_entry(active.cursor_entry_index());
        if (e != nullptr && e->is_dir) target = panel::path_join(active.path, *name);
      }
      return {action::ShowInOtherPanel{other_side(side), std::move(target)}};
    }
    case CommandId::GoToFile:
      return to_panel(pm::GoToFile{command.file});
    case CommandId::QuickFindChar:
      return to_panel(pm::QuickFindChar{command.ch});
    case CommandId::Escape:
      // Escape has two meanings: with a dialog open it goes to that dialog, otherwise it clears
      // the quick find of the active panel.
      if (dialogs.current) return {action::Escape{}};
      return to_panel(pm::QuickFindClear{});
    case CommandId::MarkPlus:
      return to_panel(pm::ToggleMark{});
    case CommandId::MarkToggleUp:
      // The mark must be toggled before the cursor moves, because the toggle message names no
      // entry and works from the cursor. The reverse order would mark the neighbour.
      return {action::Panel{pm::ToggleMark{}, side}, action::Panel{pm::CursorUp{}, side}};
    case CommandId::MarkToggleDown:
      return {action::Panel{pm::ToggleMark{}, side}, action::Panel{pm::CursorDown{}, side}};
    case CommandId::MarkInvert:
      return to_panel(pm::InvertMarks{});
    case CommandId::SelectAll:
      return to_panel(pm::MarkAll{});
    case CommandId::ClearAll:
      return to_panel(pm::UnmarkAll{});
    case CommandId::SelectCurrentExtension:
    case CommandId::UnselectCurrentExtension: {
      auto path = active.cursor_path();
      if (!path) return {};
      auto name = panel::path_file_name(*path);
      auto ext = name ? extension_of(*name) : std::nullopt;
      if (!ext) return {};
      // With the cursor on "photo.JPG" the mask is "*.JPG". The first flag tells marking from
      // unmarking, which lets both commands share this case.
      return to_panel(
          pm::MarkByMask{"*." + *ext, command.id == CommandId::SelectCurrentExtension, false});
    }
    case CommandId::SrcByName:
      return to_panel(pm::SortBy{panel::SortColumn::Name});
    case CommandId::SrcByExt:
      return to_panel(pm::SortBy{panel::SortColumn::Ext});
    case CommandId::SrcBySize:
      return to_panel(pm::SortBy{panel::SortColumn::Size});
    case CommandId::SrcByDateTime:
      return to_panel(pm::SortBy{panel::SortColumn::Date});
    case CommandId::SwitchPanels:
      return {action::SwitchSide{}};
    case CommandId::OpenNewTab:
      return {action::NewTab{active.path, side}};
    case CommandId::CloseCurrentTab:
      return {action::CloseTab{side}};
    case CommandId::NextTab:
      return {action::CycleTab{1, side}};
    case CommandId::PrevTab:
      return {action::CycleTab{-1, side}};
    case CommandId::AddBookmark:
      // The location as a tab saves it: inside an archive or on a share it names that store.
      return {action::AddBookmark{active.saved_location()}};
    case CommandId::NetworkOpenConnection:
      return {action::Connect{}};
    case CommandId::NetworkBrowse:
      return {action::NetworkShares{}};
    case CommandId::DirectoryHotlist:
      return {action::Bookmarks{}};
    case CommandId::CopyFullNamesToClip: {
      // An empty selection returns no action, so the text already on the clipboard is not replaced
      // by an empty one.
      auto paths = active.selected_paths();
      if (paths.empty()) return {};
      return {action::CopyNames{std::move(paths)}};
    }
    case CommandId::ExitApp:
      return {action::Exit{}};
    case CommandId::List: {
      // The marked files (folders left out), in listing order; else the file under the cursor.
      std::vector<std::string> paths;
      // Marks take full precedence over the cursor. If only folders are marked, the list stays
      // empty and nothing opens; the file under the cursor is not used instead.
      if (!active.selection.marked.empty()) {
        for (const auto& e : active.entries)
          if (!e.is_dir && active.selection.marked.contains(e.name))
            paths.push_back(panel::path_join(active.path, e.name));
      } else if (auto name = active.cursor_entry_name()) {
        const auto* e = active.visible_entry(active.cursor_entry_index());
        if (e != nullptr && !e->is_dir) paths.push_back(panel::path_join(active.path, *name));
      }
      if (paths.empty()) return {};
      return {action::View{std::move(paths)}};
    }
    case CommandId::KeyboardShortcuts:
      return {action::Help{}};
    case CommandId::SpreadSelection:
      return {action::SelectMask{true}};
    case CommandId::ShrinkSelection:
      return {action::SelectMask{false}};
    case CommandId::FilterSet:
      return {action::Filter{}};
    case CommandId::Configuration:
      return {action::Settings{}};
    case CommandId::About:
      return {action::About{}};
    case CommandId::CheckForUpdates:
      return {action::CheckUpdates{}};
    case CommandId::OpenTerminal:
      // A terminal needs a working folder that exists on the local disk, so a path from any other
      // store is refused with an alert and not passed on.
      if (active.vfs->scheme() != "file")
        return {action::Alert{"Not supported",
                              "Open terminal is only available on the local filesystem."}};
      return {action::Terminal{active.path}};
    case CommandId::SearchFor: {
      // search_root decides whether this panel can be searched and from which folder; no value
      // means the alert is shown.
      auto root = search_root(side);
      if (!root)
        return {
            action::Alert{"Not supported", "Search is only available on the local filesystem."}};
      return {action::Search{std::move(*root)}};
    }
    case CommandId::Edit: {
      if (!lists_local_files(active))
        return {action::Alert{"Not supported", "Edit is only available on the local filesystem."}};
      const auto* entry = active.visible_entry(active.cursor_entry_index());
      auto path = active.cursor_path();
      // A folder, or a cursor with no entry behind it, is ignored without a message. The file's
      // type is not looked up here but later, when the Edit action runs.
      if (!path || entry == nullptr || entry->is_dir) return {};
      return {action::Edit{std::move(*path)}};
    }
    case CommandId::CountDirContent:
      return {action::FolderSizes{}};
    case CommandId::FileProperties: {
      if (active.vfs->scheme() != "file")
        return {action::Alert{"Not supported",
                              "File attributes can only be edited on the local filesystem."}};
      auto paths = active.selected_paths();
      if (paths.empty()) return {};
      // Used only if the cursor has no entry to read a mode from. With several paths selected the
      // dialog still starts from one mode, that of the cursor row.
      std::uint32_t mode = 0644;
      // The parent row has no listing entry of its own, so it gets a usual folder mode. For a real
      // entry the mask 07777 removes the file type bits and keeps the permission and special bits:
      // 0100644 becomes 0644 and 0104755 becomes 04755.
      if (active.has_parent_row() && active.cursor == 0)
        mode = 0755;
      else if (const auto* e = active.visible_entry(active.cursor_entry_index()))
        mode = e->mode & 07777u;
      return {action::Attributes{std::move(paths), mode}};
    }
    case CommandId::RenameOnly: {
      // Works on the cursor entry alone and ignores marks, unlike the copy and move case below.
      auto path = active.cursor_path();
      if (!path) return {};
      auto name = panel::path_file_name(*path);
      return {action::Rename{*path, name.value_or(std::string{})}};
    }
    case CommandId::Copy:
    case CommandId::RenameOrMove: {
      auto paths = active.selected_paths();
      if (paths.empty()) return {};
      std::string destination = panel(other_side(side)).path;
      // A single item gets its name appended so that the user can change it in the dialog:
      // "/a/x.txt" with "/b" opposite suggests "/b/x.txt". With several items the destination
      // stays the folder "/b".
      if (paths.size() == 1)
        destination = panel::path_join(destination, transfer_name(active.vfs, paths.front()));
      return {action::CopyMove{std::move(paths), std::move(destination),
                               command.id == CommandId::RenameOrMove}};
    }
    case CommandId::MkDir:
      return {action::Mkdir{active.path}};
    case CommandId::PasteFromClipboard:
      return {action::Paste{}};
    case CommandId::Delete:
    case CommandId::DeleteToTrash: {
      auto paths = active.selected_paths();
      if (paths.empty()) return {};
      bool permanent = command.id == CommandId::DeleteToTrash;
      // The action has one flag for all its paths, so a single path inside a trash folder makes
      // the whole deletion permanent.
      for (const auto& p : paths)
        permanent = permanent || inside_trash_folder(p);
      return {action::Delete{std::move(paths), permanent}};
    }
    case CommandId::PackFiles:
      return pack_command_actions(*this);
    case CommandId::MultiRenameFiles: {
      // The marked entries (folders too) in panel order; else the entry under the cursor.
      std::vector<plugin_host::VfsEntry> entries;
      if (!active.selection.marked.empty()) {
        // The entries are copied by value because visible_entries gives pointers into the panel's
        // listing, which a reload could replace while the dialog is open.
        for (const auto* e : active.visible_entries())
          if (active.selection.marked.contains(e->name)) entries.push_back(*e);
      } else if (active.cursor_entry_name()) {
        if (const auto* e = active.visible_entry(active.cursor_entry_index()))
          entries.push_back(*e);
      }
      if (entries.empty()) return {};
      return {action::MultiRename{std::move(entries),
                                  panel::path_file_name(active.path).value_or(std::string{})}};
    }
    case CommandId::SyncDirs: {
      // Left and right are fixed sides here, whichever panel is active, so the dialog's columns
      // match the panels on screen.
      const auto& left = panel(LEFT);
      const auto& right = panel(RIGHT);
      // Compares the entries the two panels already hold. The same true is passed on with the
      // action, so the dialog starts with the setting its rows were computed with.
      auto compared = compare_entries(left.entries, right.entries, true);
      return {action::Synchronize{left.path, right.path, std::move(compared.rows),
                                  std::move(compared.mode_statuses), true}};
    }
  }
  // A command id with no case above ends up here, and perform only logs it.
  return {action::Unavailable{command.id}};
}

// Actions ----------------------------------------------------------------------------------

AppTask App::perform(AppAction a) {
  // The action is taken by mutable reference so that each branch can move its strings and lists
  // out; it must not be used again afterwards. The explicit AppTask return type lets branches that
  // have no background work return an empty task.
  return std::visit(
      [this](auto& act) -> AppTask {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, action::Help>) {
          dialogs.current = dlg::Help{};
          return {};
        } else if constexpr (std::is_same_v<T, action::Alert>) {
          dialogs.current = AlertDialog{std::move(act.title), std::move(act.body)};
          return {};
        } else if constexpr (std::is_same_v<T, action::Attributes>) {
          // The mode is kept both as octal text for the input field and as a number. The origin is
          // taken now, from the side that is active when the dialog opens.
          dialogs.current = dlg::Attributes{std::move(act.paths), format_octal_mode(act.mode),
                                            std::nullopt, act.mode, dialog_origin(active_side)};
          // Window work is queued as a request instead of being done here. The dialog is set
          // first, so its input exists by the time the request is carried out.
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Rename>) {
          dialogs.current =
              dlg::Rename{std::move(act.path), std::move(act.name), dialog_origin(active_side)};
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Mkdir>) {
          dialogs.current = dlg::Mkdir{std::move(act.folder), {}, dialog_origin(active_side)};
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::CopyMove>) {
          dialogs.current = dlg::CopyMove{std::move(act.paths), std::move(act.destination),
                                          act.is_move, 1, dialog_origin(active_side)};
          return {};
        } else if constexpr (std::is_same_v<T, action::Delete>) {
          dialogs.current =
              dlg::Delete{std::move(act.paths), act.permanent, 1, dialog_origin(active_side)};
          return {};
        } else if constexpr (std::is_same_v<T, action::MultiRename>) {
          dlg::MultiRename d;
          d.entries = std::move(act.entries);
          d.folder = std::move(act.folder);
          d.origin = dialog_origin(active_side);
          d.path = panel(active_side).path;
          dialogs.current = std::move(d);
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Synchronize>) {
          dlg::Synchronize d;
          d.left_path = std::move(act.left_path);
          d.right_path = std::move(act.right_path);
          d.rows = std::move(act.rows);
          d.mode_statuses = std::move(act.mode_statuses);
          d.compare_time = act.compare_time;
          // Each path has meaning only within its own store, so both stores are kept next to the
          // paths.
          d.left_vfs = panel(LEFT).vfs;
          d.right_vfs = panel(RIGHT).vfs;
          dialogs.current = std::move(d);
          return {};
        } else if constexpr (std::is_same_v<T, action::SelectMask>) {
          dialogs.current = dlg::SelectMask{{}, act.mark, false};
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Filter>) {
          dialogs.current = dlg::Filter{};
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Settings>) {
          dialogs.current = settings_dialog_state();
          return {};
        } else if constexpr (std::is_same_v<T, action::About>) {
          dialogs.current = dlg::About{};
          return {};
        } else if constexpr (std::is_same_v<T, action::CheckUpdates>) {
          // The task does no work of its own; it brings the check back as a message, to be handled
          // like any other.
          return AppTask::blocking([]() -> AppMessage { return msg::CheckForUpdates{true}; });
        } else if constexpr (std::is_same_v<T, action::Panel>) {
          // The side stored in the action is used, not active_side, so an earlier action in the
          // same batch cannot redirect this one.
          return on_panel_message(act.side, std::move(act.message));
        } else if constexpr (std::is_same_v<T, action::ShowInOtherPanel>) {
          // The other side takes the store with the path: a folder inside an archive or on a
          // share is shown there, never looked up under the same path on the local disk.
          const panel::PanelState& source = panel(other_side(act.target));
          // The source is always the side opposite the target, which is where the path came from.
          panel::PanelState& target = panel_mut(act.target);
          // NavigateTo carries only a path, so it is enough when both sides already share a store.
          // Otherwise the store has to be replaced before the path is loaded.
          if (target.vfs != source.vfs) {
            target.vfs = source.vfs;
            target.stores.nested = source.stores.nested;
            target.stores.pending_vfs.reset();  // a store still being entered there is abandoned
            // The old history held paths of the previous store, which going back would look up in
            // the wrong place. It restarts with the new path as its one entry, copied here because
            // the path is moved away below.
            target.nav.history = {act.path};
            target.nav.history_index = 0;
            active_side = act.target;
            std::vector<AppTask> tasks;
            tasks.push_back(
                panel_task(target.set_path_and_reload(std::move(act.path)), act.target));
            // The tabs must be written into the config before the save task is made, or the save
            // would store the old tabs.
            sync_tabs_to_config();
            tasks.push_back(save_config_task());
            return AppTask::batch(std::move(tasks));
          }
          return on_panel_message(act.target, pm::NavigateTo{std::move(act.path)});
        } else if constexpr (std::is_same_v<T, action::SwitchSide>) {
          active_side = other_side(active_side);
          return {};
        } else if constexpr (std::is_same_v<T, action::Escape>) {
          escape_dialog();
          return {};
        } else if constexpr (std::is_same_v<T, action::NewTab>) {
          auto [state, task] = panel::PanelState::create(local_vfs, std::move(act.path), local_vfs);
          // The new state has to be in the tab list before its loading task is handed over, since
          // the result is delivered to the panel of this side.
          tab_list(act.side).push(std::move(state));
          active_side = act.side;
          sync_tabs_to_config();
          std::vector<AppTask> tasks;
          tasks.push_back(panel_task(std::move(task), act.side));
          tasks.push_back(restore_panel_scroll(act.side));
          tasks.push_back(save_config_task());
          return AppTask::batch(std::move(tasks));
        } else if constexpr (std::is_same_v<T, action::CloseTab>) {
          auto& list = tab_list(act.side);
          // The last tab of a side cannot be closed, so each side keeps a panel to show.
          if (list.size() < 2) return {};
          list.remove(list.active_index());
          sync_tabs_to_config();
          std::vector<AppTask> tasks;
          // Another tab is now the active one and its listing may be out of date, so the side is
          // reloaded.
          tasks.push_back(reload_panels({act.side}));
          tasks.push_back(restore_panel_scroll(act.side));
          tasks.push_back(save_config_task());
          return AppTask::batch(std::move(tasks));
        } else if constexpr (std::is_same_v<T, action::CycleTab>) {
          auto& list = tab_list(act.side);
          // Signed, because the step may be -1 and unsigned arithmetic would wrap to a huge
          // number.
          const auto n = static_cast<std::int64_t>(list.size());
          if (n >= 2) {
            // In C++ the remainder of a negative number is negative, hence the added n and the
            // second remainder. With 3 tabs, going back from tab 0 gives -1, then 2; going forward
            // from tab 2 gives 3, then 0.
            const auto next =
                ((static_cast<std::int64_t>(list.active_index()) + act.step) % n + n) % n;
            list.select(static_cast<std::size_t>(next));
          }
          active_side = act.side;
          sync_tabs_to_config();
          std::vector<AppTask> tasks;
          // Runs even when there is just one tab, so the command then acts as a refresh. Unlike
          // opening or closing a tab, it queues no save.
          tasks.push_back(reload_panels({act.side}));
          tasks.push_back(restore_panel_scroll(act.side));
          return AppTask::batch(std::move(tasks));
        } else if constexpr (std::is_same_v<T, action::AddBookmark>) {
          bool known = false;
          // The path alone identifies a bookmark, so adding the same place twice keeps the
          // existing entry and the name it has.
          for (const auto& b : config.bookmarks)
            known = known || b.path == act.path;
          if (!known) {
            auto name = panel::path_file_name(act.path);
            // The name is the last part of the path, "docs" for "/home/u/docs". A path without one
            // uses the whole path, so no bookmark is left with an empty label.
            config.bookmarks.push_back(
                config::Bookmark{name && !name->empty() ? *name : act.path, act.path, {}});
          }
          return save_config_task();
        } else if constexpr (std::is_same_v<T, action::Connect>) {
          return open_connect_dialog();
        } else if constexpr (std::is_same_v<T, action::NetworkShares>) {
          dialogs.current = dlg::NetworkShares{config.network_shares, 0};
          // The list scroll is shared by the list dialogs, so it is reset here; otherwise this
          // list would open at the position the previous one was left at.
          dialogs.list_scroll = {};
          return {};
        } else if constexpr (std::is_same_v<T, action::Bookmarks>) {
          dialogs.current = dlg::Bookmarks{config.bookmarks, 0};
          dialogs.list_scroll = {};
          return {};
        } else if constexpr (std::is_same_v<T, action::Terminal>) {
          auto env = [](const char* name) -> std::optional<std::string> {
            // getenv returns null for an unset variable, and building a string from null is
            // undefined, so that case becomes an empty optional.
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
          };
          auto failure = open_terminal(
              terminal_candidates(config.terminal_command, env("TERMINAL"), env("DESKTOP_SESSION")),
              act.folder);
          if (failure) {
            // The log line reads the message before the alert below moves it away; swapping the
            // two would log an emptied string.
            log_warn(TARGET, "failed to open terminal", {{"msg", *failure}});
            dialogs.current =
                AlertDialog{i18n::tr("alert-cannot-open-terminal"), std::move(*failure)};
          }
          return {};
        } else if constexpr (std::is_same_v<T, action::Search>) {
          dlg::Search form;
          // The form reopens with the settings of the last search. Its old scroll request is
          // cleared so that it is not carried out again, and the root is always replaced by the
          // current folder.
          if (dialogs.remembered_search) {
            form = *dialogs.remembered_search;
            form.scroll_request = {};
          }
          form.root = std::move(act.folder);
          dialogs.current = std::move(form);
          window_requests.emplace_back(request::FocusDialogInput{});
          return {};
        } else if constexpr (std::is_same_v<T, action::Exit>) {
          return request_quit();
        } else if constexpr (std::is_same_v<T, action::Edit>) {
          // Detecting the type may read the file, so it is done in a blocking task, away from the
          // window's thread. The lambda is mutable because it moves the path on into its message.
          return AppTask::blocking([path = std::move(act.path)]() mutable -> AppMessage {
            std::string mime = "application/octet-stream";
            try {
              mime = editor::detect_mime(path);
            } catch (const std::exception&) {
              // the type stays the generic one; the editor choice goes on
            }
            return msg::EditFile{std::move(path), std::move(mime)};
          });
        } else if constexpr (std::is_same_v<T, action::FolderSizes>) {
          std::vector<std::string> names;
          // Names are copied out of the listing, so the queued work does not depend on entry
          // pointers that a reload could invalidate.
          for (const auto* e : panel(active_side).visible_entries())
            if (e->is_dir) names.push_back(e->name);
          return queue_folder_sizes(active_side, std::move(names));
        } else if constexpr (std::is_same_v<T, action::CopyNames>) {
          std::string text;
          for (std::size_t i = 0; i < act.paths.size(); ++i) {
            // The newline goes between paths and not after the last, so a single path pastes as
            // plain text with no line break.
            if (i > 0) text += '\n';
            text += act.paths[i];
          }
          window_requests.emplace_back(request::SetClipboard{std::move(text)});
          return {};
        } else if constexpr (std::is_same_v<T, action::View>) {
          return view_files(std::move(act.paths));
        } else if constexpr (std::is_same_v<T, action::Pack>) {
          return open_pack_dialog(*this, std::move(act));
        } else if constexpr (std::is_same_v<T, action::Paste>) {
          // Only the window can read the clipboard; it answers with ClipboardText.
          window_requests.emplace_back(request::ReadClipboard{});
          return {};
        } else {
          // Reached by the action type that has no branch above. A new action type without a
          // branch would also land here, and would fail to compile unless it had a command member.
          log_info(TARGET, "command not available yet",
                   {{"command", std::string(cmd::command_name(act.command))}});
          return {};
        }
      },
      a);
}

std::vector<plugin_host::PluginManifest> App::enabled_plugins() const {
  std::vector<plugin_host::PluginManifest> out;
  // Keeps the order of the manifests and returns copies, so the result stays valid if the plugin
  // list changes. A disabled id that matches no manifest has no effect.
  for (const auto& p : plugins.manifests)
    if (std::find(config.disabled_plugins.begin(), config.disabled_plugins.end(), p.id) ==
        config.disabled_plugins.end())
      out.push_back(p);
  return out;
}

}  // namespace plimbar::app
