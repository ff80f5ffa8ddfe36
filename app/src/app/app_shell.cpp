// The shell line under the panels and the external editor: running a typed command in the
// shown folder, showing what it printed, inserting the cursor's path, and opening a file in the
// editor configured for its type.
#include <string_view>

#include "app/app_state.hpp"
#include "editor/editor_launch.hpp"
#include "i18n/localizer.hpp"
#include "util/shell_command.hpp"

namespace plimbar::app {

namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Search and trash listings name local files, so their paths may go to local programs; a
// folder inside an archive or on a share has no local path at all.
bool lists_local_files(const panel::PanelState& p) {
  const std::string scheme = p.vfs->scheme();
  return scheme == "file" || scheme == "search" || scheme == "trash";
}

AppTask App::shell_line_submit() {
  const std::string line(trim_blanks(shell_line));
  if (line.empty()) return {};
  shell_line.clear();
  const panel::PanelState& p = panel(active_side);
  // Only a local folder is a working folder: a panel inside an archive or on a share (or a
  // search listing) holds a path that names some other local folder, or none.
  if (p.vfs->scheme() != "file") {
    return shell_finished(
        {line, "failed to run: the folder shown is not a folder on the local file system"});
  }
  return AppTask::blocking([line, folder = p.path]() -> AppMessage {
    return msg::ShellFinished{line, util::run_shell_command(line, folder)};
  });
}

AppTask App::shell_finished(msg::ShellFinished m) {
  if (m.output) dialogs.current = dlg::CommandOutput{std::move(m.line), std::move(*m.output)};
  return reload_panels({active_side});
}

AppTask App::shell_insert_cursor_path() {
  const panel::PanelState& p = panel(active_side);
  if (lists_local_files(p)) {
    if (auto path = p.cursor_path()) {
      if (!shell_line.empty()) shell_line += ' ';
      shell_line += util::shell_quote(*path);
    }
  }
  window_requests.emplace_back(request::FocusShellLine{});
  return {};
}

AppTask App::edit_file(msg::EditFile m) {
  for (const config::EditorEntry& entry : config.editors) {
    if (!editor::editor_pattern_matches(entry.mime, m.mime)) continue;
    start_editor(entry.command, m.path);
    return {};
  }
  dialogs.current = dlg::EditorSetup{std::move(m.path), std::move(m.mime), {}};
  window_requests.emplace_back(request::FocusDialogInput{});
  return {};
}

}  // namespace plimbar::app
