#pragma once
// The marked entries of a panel and the anchor of range marking. Marks are names, so they
// survive a re-listing of the same folder; the panel clears them when it moves elsewhere.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "panel/panel_message.hpp"
#include "panel/shown_entries.hpp"

namespace plimbar::panel {

struct Selection {
  std::unordered_set<std::string> marked;
  // The entry where the last range marking started.
  std::optional<std::string> range_anchor;

  // The marking messages that need nothing but the shown entries. Invert and mark-all touch
  // the shown entries only; marks on entries the filter hides stay.
  using Message = std::variant<msg::InvertMarks, msg::MarkAll, msg::UnmarkAll, msg::MarkByMask>;
  void update(const Message& message, ShownEntries shown);

  // Marks `name` when it is not marked and unmarks it otherwise; true when it is marked now.
  bool toggle(const std::string& name);
  // A shift-click on the shown entry at `position`: unless `keep`, every other mark goes
  // first. With the anchor among the shown entries, everything from the anchor to `position`
  // is marked; otherwise the entry becomes the anchor and is marked alone.
  void mark_range(ShownEntries shown, std::size_t position, bool keep);
  // No marks and no anchor.
  void clear();
};

}  // namespace plimbar::panel
