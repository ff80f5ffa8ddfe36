#pragma once
// The folders a panel visited in its current store, for going back and forward. Entering or
// leaving a store starts it again.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "panel/panel_message.hpp"

namespace plimbar::panel {

struct NavHistory {
  std::vector<std::string> history;
  // Where the panel's folder sits in `history`.
  std::size_t history_index = 0;

  using Message = std::variant<msg::HistoryBack, msg::HistoryForward>;
  // The folder to list after a step back or forward; none at either end.
  std::optional<std::string> update(const Message& message);

  // A move to `path`: unless it is the folder the history stands on, the folders ahead are
  // dropped and `path` follows.
  void visit(const std::string& path);
  // A history of `path` alone.
  void restart(const std::string& path);
};

}  // namespace plimbar::panel
