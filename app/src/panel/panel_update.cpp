// One message applied to one panel.
#include <algorithm>

#include "panel/panel_state.hpp"
#include "panel/panel_tasks.hpp"
#include "vfs/local_vfs.hpp"

namespace plimbar::panel {
namespace {

constexpr std::size_t PAGE_ROWS = 15;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void PanelState::move_cursor_to(std::size_t row) {
  cursor = row;
  request_scroll_to_cursor();
}

PanelTask PanelState::update(PanelMessage message) {
  const std::size_t last_row = row_count() == 0 ? 0 : row_count() - 1;
  return std::visit(Overloaded{
                        [](msg::Noop&) -> PanelTask { return {}; },
                        [this](msg::Listed& m) { return on_listed(std::move(m)); },
                        [this](msg::NavigateTo& m) { return navigate_to(std::move(m.path)); },
                        [this](msg::NavigateLocal& m) {
                          if (!is_local()) {
                            vfs = vfs::local_vfs();
                            nested.clear();
                          }
                          return navigate_to(std::move(m.path));
                        },
                        [this](msg::GoToParent&) { return go_to_parent(); },
                        [this](msg::Activate&) { return activate(); },
                        [this](msg::Refresh&) { return listing(); },
                        [this](msg::CursorUp&) -> PanelTask {
                          move_cursor_to(cursor > 0 ? cursor - 1 : 0);
                          return {};
                        },
                        [this](msg::CursorDown&) -> PanelTask {
                          move_cursor_to(cursor + 1 < row_count() ? cursor + 1 : cursor);
                          return {};
                        },
                        [this](msg::PageUp&) -> PanelTask {
                          move_cursor_to(cursor > PAGE_ROWS ? cursor - PAGE_ROWS : 0);
                          return {};
                        },
                        [this, last_row](msg::PageDown&) -> PanelTask {
                          move_cursor_to(std::min(cursor + PAGE_ROWS, last_row));
                          return {};
                        },
                        [this](msg::CursorFirst&) -> PanelTask {
                          move_cursor_to(0);
                          return {};
                        },
                        [this, last_row](msg::CursorLast&) -> PanelTask {
                          move_cursor_to(last_row);
                          return {};
                        },
                        [this](msg::ListScrolled& m) -> PanelTask {
                          scroll = {m.offset, m.viewport};
                          return {};
                        },
                        [this](msg::RowClicked& m) -> PanelTask {
                          cursor = m.row;
                          completion.reset();
                          return {};
                        },
                        [this](msg::RowDoubleClicked& m) { return double_click(m.row); },
                        [this](msg::RowRightClicked& m) -> PanelTask {
                          cursor = m.row;
                          toggle_mark_at_cursor();
                          return {};
                        },
                        [this](msg::RowRangeClicked& m) -> PanelTask {
                          range_click(m.row, m.keep);
                          return {};
                        },
                        [this](msg::SortBy& m) -> PanelTask {
                          sort_by(m.column);
                          return {};
                        },
                        [this](msg::ToggleHidden&) -> PanelTask {
                          show_hidden = !show_hidden;
                          cursor = 0;
                          recompute_order();
                          return {};
                        },
                        [this](msg::QuickFindChar& m) { return quick_find_char(m.ch); },
                        [this](msg::QuickFindClear&) -> PanelTask {
                          quick_find.clear();
                          return {};
                        },
                        [this](msg::QuickFindExpired& m) -> PanelTask {
                          if (m.token == quick_find_token) quick_find.clear();
                          return {};
                        },
                        [this](msg::PathEdited& m) {
                          path_text = std::move(m.text);
                          ++path_edit_token;
                          return completion_debounce_task(path_edit_token);
                        },
                        [this](msg::PathSubmitted&) {
                          if (completion && completion->selected)
                            return apply_completion(*completion->selected);
                          return navigate_to(expand_tilde(display_path()));
                        },
                        [this](msg::CompletionTick& m) { return completion_tick(m.token); },
                        [this](msg::CompletionListed& m) -> PanelTask {
                          completion_listed(std::move(m));
                          return {};
                        },
                        [this](msg::CompletionPicked& m) { return apply_completion(m.index); },
                        [this](msg::CompletionMoved& m) -> PanelTask {
                          completion_moved(m.step);
                          return {};
                        },
                        [this](msg::CompletionClosed&) -> PanelTask {
                          completion.reset();
                          return {};
                        },
                        [this](msg::ToggleMark&) -> PanelTask {
                          toggle_mark_at_cursor();
                          return {};
                        },
                        [this](msg::InvertMarks&) -> PanelTask {
                          for (std::size_t i : order) {
                            const std::string& name = entries[i].name;
                            if (marked.erase(name) == 0) marked.insert(name);
                          }
                          return {};
                        },
                        [this](msg::MarkAll&) -> PanelTask {
                          for (std::size_t i : order)
                            marked.insert(entries[i].name);
                          return {};
                        },
                        [this](msg::UnmarkAll&) -> PanelTask {
                          marked.clear();
                          return {};
                        },
                        [this](msg::MarkByMask& m) -> PanelTask {
                          mark_by_mask(m.mask, m.select, m.case_sensitive);
                          return {};
                        },
                        [this](msg::HistoryBack&) -> PanelTask {
                          if (history_index == 0) return {};
                          --history_index;
                          return set_path_and_reload(history[history_index]);
                        },
                        [this](msg::HistoryForward&) -> PanelTask {
                          if (history_index + 1 >= history.size()) return {};
                          ++history_index;
                          return set_path_and_reload(history[history_index]);
                        },
                        [this](msg::SetFilter& m) -> PanelTask {
                          set_filter(m.text);
                          return {};
                        },
                        [this](msg::VfsOpened& m) { return on_vfs_opened(std::move(m)); },
                        [this](msg::GoToFile& m) { return go_to_file(m.path); },
                        [this](msg::RevealFile& m) { return reveal_file(m.path); },
                    },
                    message);
}

}  // namespace plimbar::panel
