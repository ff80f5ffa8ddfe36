// One message applied to one panel.
#include <algorithm>

#include <plimbar/overloaded.hpp>

#include "panel/panel_state.hpp"
#include "panel/panel_tasks.hpp"

namespace plimbar::panel {
namespace {

// PageUp and PageDown step by this fixed number of rows; the viewport height that ListScrolled
// stores plays no part.
constexpr std::size_t PAGE_ROWS = 15;

}  // namespace

// Takes the row without a range check, so callers clamp it first. Asking for the scroll here lets
// keyboard moves bring the cursor into view, even when the row did not change.
void PanelState::move_cursor_to(std::size_t row) {
  cursor = row;
  request_scroll_to_cursor();
}

// Handlers get a mutable reference into this by-value message, which lets them move paths and
// lists out of it. std::visit needs one return type from every handler, so those that answer `{}`
// spell out PanelTask; an empty task means there is nothing to start.
PanelTask PanelState::update(PanelMessage message) {
  // An empty list gives 0, because 0 - 1 would wrap to a huge row. PageDown and CursorLast share
  // this value.
  const std::size_t last_row = row_count() == 0 ? 0 : row_count() - 1;
  return std::visit(Overloaded{
                        [](msg::Noop&) -> PanelTask { return {}; },
                        [this](msg::Listed& m) { return on_listed(std::move(m)); },
                        [this](msg::NavigateTo& m) { return navigate_to(std::move(m.path)); },
                        [this](msg::NavigateLocal& m) {
                          // A local path makes sense only against the local store, so vfs is
                          // switched and the nested stores dropped before navigate_to runs. A
                          // panel that is already local keeps both as they are.
                          if (!is_local()) {
                            vfs = local_vfs;
                            stores.nested.clear();
                          }
                          return navigate_to(std::move(m.path));
                        },
                        [this](msg::GoToParent&) { return go_to_parent(); },
                        [this](msg::Activate&) { return activate(); },
                        [this](msg::Refresh&) { return listing(); },
                        [this](msg::CursorUp&) -> PanelTask {
                          // On row 0 the cursor stays put instead of going below the first row.
                          move_cursor_to(cursor > 0 ? cursor - 1 : 0);
                          return {};
                        },
                        [this](msg::CursorDown&) -> PanelTask {
                          // The sum is compared rather than row_count() - 1, which would wrap for
                          // an empty list. With 10 rows and the cursor on 9, 10 < 10 fails and the
                          // cursor stays on 9.
                          move_cursor_to(cursor + 1 < row_count() ? cursor + 1 : cursor);
                          return {};
                        },
                        [this](msg::PageUp&) -> PanelTask {
                          // Row 20 goes to 5, while rows 0 to 15 go to 0; comparing first keeps
                          // the subtraction from passing below zero.
                          move_cursor_to(cursor > PAGE_ROWS ? cursor - PAGE_ROWS : 0);
                          return {};
                        },
                        [this, last_row](msg::PageDown&) -> PanelTask {
                          // With 40 rows and the cursor on 30, min(45, 39) lands on the last row,
                          // 39.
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
                          // Only records what the list reports; the cursor stays on its row even
                          // when that row scrolls out of view.
                          scroll = {m.offset, m.viewport};
                          return {};
                        },
                        [this](msg::RowClicked& m) -> PanelTask {
                          // Sets the cursor directly, without a scroll request, since a clicked
                          // row is already on screen. An open completion closes, but the typed
                          // path text stays.
                          cursor = m.row;
                          path_editor.completion.reset();
                          return {};
                        },
                        [this](msg::RowDoubleClicked& m) { return double_click(m.row); },
                        [this](msg::RowRightClicked& m) -> PanelTask {
                          // The toggle takes no row and works at the cursor, so the cursor has to
                          // move first.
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
                          // The flag flips before the order is recomputed from it. Rows can shift
                          // when hidden entries come or go, so the old cursor position could mean
                          // another entry or lie past the end; row 0 avoids both.
                          show_hidden = !show_hidden;
                          cursor = 0;
                          recompute_order();
                          return {};
                        },
                        [this](msg::QuickFindChar& m) { return on_quick_find(m); },
                        [this](msg::QuickFindClear& m) { return on_quick_find(m); },
                        [this](msg::QuickFindExpired& m) { return on_quick_find(m); },
                        [this](msg::PathEdited& m) { return on_path_editor(std::move(m)); },
                        [this](msg::PathSubmitted&) {
                          const auto& completion = path_editor.completion;
                          // A highlighted candidate wins over the typed text. An open completion
                          // with nothing selected does not count, and the text is then navigated
                          // to with its tilde expanded.
                          if (completion && completion->selected)
                            return apply_completion(*completion->selected);
                          return navigate_to(expand_tilde(display_path()));
                        },
                        [this](msg::CompletionTick& m) { return on_path_editor(std::move(m)); },
                        [this](msg::CompletionListed& m) { return on_path_editor(std::move(m)); },
                        [this](msg::CompletionPicked& m) { return apply_completion(m.index); },
                        [this](msg::CompletionMoved& m) { return on_path_editor(std::move(m)); },
                        [this](msg::CompletionClosed& m) { return on_path_editor(std::move(m)); },
                        [this](msg::ToggleMark&) -> PanelTask {
                          toggle_mark_at_cursor();
                          return {};
                        },
                        [this](msg::InvertMarks& m) -> PanelTask {
                          // Marking works on the entries in display order, so what the filter
                          // hides is not inverted.
                          selection.update(m, shown());
                          return {};
                        },
                        [this](msg::MarkAll& m) -> PanelTask {
                          selection.update(m, shown());
                          return {};
                        },
                        [this](msg::UnmarkAll& m) -> PanelTask {
                          selection.update(m, shown());
                          return {};
                        },
                        [this](msg::MarkByMask& m) -> PanelTask {
                          // The mask message is moved into the variant that Selection::update
                          // takes, so m must not be read after this.
                          selection.update(std::move(m), shown());
                          return {};
                        },
                        [this](msg::HistoryBack& m) { return on_history(m); },
                        [this](msg::HistoryForward& m) { return on_history(m); },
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
