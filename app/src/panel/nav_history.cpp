/*
 * Keeps visited folders in one list with an index into it: stepping back or forward moves the
 * index alone, while a visit rewrites what follows it.
 */
#include "panel/nav_history.hpp"

#include "panel/panel_path.hpp"

namespace plimbar::panel {

std::optional<std::string> NavHistory::update(const Message& message) {
  if (std::holds_alternative<msg::HistoryBack>(message)) {
    if (history_index == 0 || history_index > history.size()) return std::nullopt;
    --history_index;
  } else {
    if (history_index + 1 >= history.size()) return std::nullopt;
    ++history_index;
  }
  return history[history_index];
}

void NavHistory::visit(const std::string& path) {
  if (history_index < history.size()) {
    if (same_path(history[history_index], path)) return;
    // Standing on A in A, B, C, a visit to D leaves A, D with the index at 1.
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(history_index) + 1, history.end());
  }
  history.push_back(path);
  history_index = history.size() - 1;
}

void NavHistory::restart(const std::string& path) {
  history = {path};
  history_index = 0;
}

}  // namespace plimbar::panel
