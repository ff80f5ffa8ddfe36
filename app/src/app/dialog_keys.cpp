// Plain keys while a dialog is open: button focus, list selection and each dialog's Enter.
#include <algorithm>
#include <type_traits>

#include "app/app_state.hpp"

namespace plimbar::app {

namespace {

// A ChordKey holds one of several kinds of key, so get_if gives null for a key of another kind and
// the test is then simply false.
bool is_named(const cmd::ChordKey& key, cmd::NamedKey named) {
  const auto* k = std::get_if<cmd::NamedKey>(&key);
  return k != nullptr && *k == named;
}
bool is_function(const cmd::ChordKey& key, std::uint8_t n) {
  const auto* k = std::get_if<cmd::FunctionKey>(&key);
  return k != nullptr && k->number == n;
}

// Wraps the message in a task that returns it as msg::Dialog, so a key press ends in the same
// messages a dialog's other controls can send. The lambda is mutable because it moves the captured
// message out, which leaves nothing for a second call.
AppTask send(DialogMessage message) {
  return AppTask::blocking(
      [m = std::move(message)]() mutable -> AppMessage { return msg::Dialog{std::move(m)}; });
}

// Dialogs whose focus is 0 or 1: Enter on 0 closes the dialog and Enter on 1 confirms it. A type
// listed here needs a `focus` member.
template <class T>
inline constexpr bool TWO_BUTTONS =
    std::is_same_v<T, dlg::RenameConflict> || std::is_same_v<T, dlg::Delete> ||
    std::is_same_v<T, dlg::QuitConfirm> || std::is_same_v<T, dlg::CopyMove> ||
    std::is_same_v<T, dlg::PackSymlinks>;

// Up or Down over `count` rows.
std::uint64_t step_row(std::uint64_t selected, std::uint64_t count, bool up) {
  if (count == 0) return 0;
  // Clamps a selection left behind by a list that shrank, before stepping. With 3 rows and 7
  // selected, the current row counts as 2, so Up gives 1 and Down stays at 2; there is no wrapping
  // at either end.
  const std::uint64_t current = std::min(selected, count - 1);
  if (up) return current > 0 ? current - 1 : 0;
  return std::min<std::uint64_t>(current + 1, count - 1);
}

}  // namespace

// The offset that brings `row` into view with the least movement, or none when it is already fully
// visible. With rows 20 high, a viewport of 100 and offset 0, row 10 spans 200 to 220, so the
// result is 120 and the row sits at the bottom edge.
std::optional<float> scroll_list_to_row(std::uint64_t row, float row_height, float offset,
                                        float viewport_height) {
  float target = 0;
  // Without a known viewport height visibility can't be judged, so the row is placed with two rows
  // above it: row 5 at height 20 gives 60. The negated test also catches NaN.
  if (!(viewport_height > 0)) {
    target = row_height * static_cast<float>(row >= 2 ? row - 2 : 0);
  } else {
    const float top = static_cast<float>(row) * row_height;
    if (offset > top)
      target = top;
    else if (offset + viewport_height < top + row_height)
      target = top + row_height - viewport_height;
    else
      return std::nullopt;
  }
  return std::max(target, 0.0f);
}

// Returns none when the key means nothing to the open dialog, and an empty task when the key was
// used but leaves nothing to run. Keep the two apart when adding a branch.
std::optional<AppTask> App::dialog_key_task(const cmd::ChordKey& key) {
  if (!dialogs.current) return std::nullopt;
  const bool left = is_named(key, cmd::NamedKey::Left);
  const bool right = is_named(key, cmd::NamedKey::Right);
  const bool enter = is_named(key, cmd::NamedKey::Enter);
  const bool up = is_named(key, cmd::NamedKey::Up);
  const bool down = is_named(key, cmd::NamedKey::Down);

  // Keeps a list dialog's selection in view; the new offset is kept as the current one.
  auto scroll_to = [this](std::uint64_t row) {
    if (auto target =
            scroll_list_to_row(row, dialogs.list_scroll.row_height, dialogs.list_scroll.offset,
                               dialogs.list_scroll.viewport_height)) {
      // Stored at once, so that another key press arriving before the view reports its scroll
      // state is measured from the new offset.
      dialogs.list_scroll.offset = *target;
      window_requests.emplace_back(request::ScrollDialogList{*target});
    }
  };

  return std::visit(
      [&](auto& d) -> std::optional<AppTask> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (TWO_BUTTONS<T> || std::is_same_v<T, dlg::Conflict>) {
          // The conflict question has five focus positions, 0 to 4; the other dialogs here have
          // two.
          constexpr std::uint8_t last = std::is_same_v<T, dlg::Conflict> ? 4 : 1;
          if (left) {
            if (d.focus > 0) --d.focus;
            return AppTask{};
          }
          if (right) {
            d.focus = std::min<std::uint8_t>(d.focus + 1, last);
            return AppTask{};
          }
          if (enter) {
            if constexpr (std::is_same_v<T, dlg::Conflict>) {
              // Position 4 cancels, while 0 to 3 are sent on as the choice itself, so their order
              // must match what the receiver of ConflictChoice expects.
              if (d.focus >= 4) return send(dmsg::Cancel{});
              return send(dmsg::ConflictChoice{d.focus});
            } else {
              if (d.focus == 0) {
                // `d` refers into dialogs.current, so the reset destroys it and nothing may touch
                // `d` afterwards. For PackSymlinks, drop_parks runs before that.
                if constexpr (std::is_same_v<T, dlg::PackSymlinks>) drop_parks();
                dialogs.current.reset();
                return AppTask{};
              }
              return confirm_dialog();
            }
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, dlg::NetworkShares> ||
                             std::is_same_v<T, dlg::Bookmarks>) {
          std::uint64_t count;
          if constexpr (std::is_same_v<T, dlg::NetworkShares>)
            count = d.shares.size();
          else
            count = d.bookmarks.size();
          if (up || down) {
            if (count > 0) d.selected = step_row(d.selected, count, up);
            scroll_to(d.selected);
            return AppTask{};
          }
          if (enter && count > 0) {
            // The stored selection may lie past the end of the list, so it is clamped before it is
            // sent as an index.
            const std::uint64_t row = std::min(d.selected, count - 1);
            if constexpr (std::is_same_v<T, dlg::NetworkShares>)
              return send(dmsg::Network{network_msg::ConnectShare{row}});
            else
              return send(dmsg::Bookmarks{bookmarks_msg::Open{row}});
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, dlg::Search> ||
                             std::is_same_v<T, dlg::Synchronize>) {
          std::uint64_t count;
          if constexpr (std::is_same_v<T, dlg::Search>)
            count = d.results.size();
          else
            count = d.rows.size();
          if ((up || down) && count > 0) {
            d.selected = step_row(d.selected, count, up);
            // The fresh token makes each request differ from the last, even when Down on the last
            // row leaves the selection unchanged.
            d.scroll_request = {d.selected, next_scroll_token()};
            return AppTask{};
          }
          if constexpr (std::is_same_v<T, dlg::Search>) {
            if (count > 0 && is_function(key, 3)) return send(dmsg::Search{search_msg::Preview{}});
            if (count > 0 && is_function(key, 4)) return send(dmsg::Search{search_msg::Edit{}});
            // Enter opens a row only once the search is no longer running, whereas F3 and F4 work
            // on partial results too.
            if (enter && count > 0 && !std::holds_alternative<search_status::Running>(d.status))
              return send(dmsg::Search{search_msg::OpenRow{std::min(d.selected, count - 1)}});
          } else {
            if (enter && count > 0)
              return send(
                  dmsg::Synchronize{synchronize_msg::CycleRow{std::min(d.selected, count - 1)}});
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, dlg::MultiRename>) {
          if (enter) return send(dmsg::MultiRename{multi_rename_msg::Confirm{}});
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, dlg::Alert>) {
          if (enter) return send(dmsg::Close{});
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, dlg::Help> || std::is_same_v<T, dlg::About> ||
                             std::is_same_v<T, dlg::CommandOutput>) {
          if (!enter) return std::nullopt;
          dialogs.current.reset();
          return AppTask{};
        } else if constexpr (std::is_same_v<T, dlg::UpdateAvailable>) {
          if (!enter) return std::nullopt;
          // Enter does nothing during a download; otherwise it sends 1 when the update is ready
          // and 0 in any other state.
          if (std::holds_alternative<update_status::Downloading>(d.status)) return std::nullopt;
          if (std::holds_alternative<update_status::Ready>(d.status)) return send(dmsg::Update{1});
          return send(dmsg::Update{0});
        } else {
          return std::nullopt;
        }
      },
      *dialogs.current);
}

}  // namespace plimbar::app
