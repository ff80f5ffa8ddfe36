// Marking, quick find and path completion of a panel: what the panel does around its parts.
#include <algorithm>

#include "panel/panel_path.hpp"
#include "panel/panel_state.hpp"
#include "panel/panel_tasks.hpp"

namespace plimbar::panel {

void PanelState::toggle_mark_at_cursor() {
  auto name = cursor_entry_name();
  if (!name) return;
  if (!selection.toggle(*name)) return;
  auto first = std::find_if(entries.begin(), entries.end(),
                            [&](const VfsEntry& e) { return e.name == *name; });
  // Folders alone are queued for sizing. The name is moved out last, since the search above
  // compares against it.
  if (first != entries.end() && first->is_dir) size_queue.push_back(std::move(*name));
}

// Turns a row into a position among the shown entries: below a parent row, row 3 is position 2. A
// click on the parent row moves the cursor but marks nothing.
void PanelState::range_click(std::size_t row, bool keep) {
  cursor = row;
  path_editor.completion.reset();
  const bool parent_row = has_parent_row();
  if (parent_row && row == 0) return;
  const std::size_t p = parent_row ? row - 1 : row;
  // Rows past the last entry stop here, as does any row of an empty folder, though the cursor has
  // already moved.
  if (p >= order.size()) return;
  selection.mark_range(shown(), p, keep);
}

PanelTask PanelState::on_quick_find(const QuickFind::Message& m) {
  auto typed = finder.update(m, shown());
  if (!typed) return {};
  if (typed->found) {
    // The match is a position among the shown entries, so position 4 is row 5 when a parent row
    // stands above them.
    cursor = *typed->found + (has_parent_row() ? 1 : 0);
    request_scroll_to_cursor();
  }
  return quick_find_expiry_task(typed->token);
}

PanelTask PanelState::on_path_editor(PathEditor::Message&& m) {
  // Only the tick reads the shown text, and the store's root label may take a call to find.
  const std::string shown_text =
      std::holds_alternative<msg::CompletionTick>(m) ? display_path() : std::string();
  auto request = path_editor.update(std::move(m), shown_text);
  if (const auto* debounce = std::get_if<PathEditor::Debounce>(&request))
    return completion_debounce_task(debounce->token);
  if (auto* list = std::get_if<PathEditor::ListFolder>(&request))
    return completion_list_task(vfs, expand_tilde(list->folder), std::move(list->prefix),
                                list->token);
  return {};
}

PanelTask PanelState::apply_completion(std::size_t index) {
  auto target = path_editor.completion_target(index);
  if (!target) return {};
  // Going through navigate_to records the folder in the history and drops a store still being
  // opened.
  return navigate_to(expand_tilde(*target));
}

}  // namespace plimbar::panel
