#pragma once
// Quick find: typed characters gather into a text that puts the cursor on the first shown
// entry whose name starts with it (case-insensitive); the text empties once typing pauses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "panel/panel_message.hpp"
#include "panel/shown_entries.hpp"

namespace plimbar::panel {

struct QuickFind {
  std::string quick_find;
  // Counts keystrokes: an expiry that carries an older count comes from an earlier pause.
  std::uint64_t quick_find_token = 0;

  // What a typed character asks of the panel: the shown entry to put the cursor on (none when
  // no name starts with the text) and the token for the expiry timer to carry.
  struct Typed {
    std::optional<std::size_t> found;
    std::uint64_t token = 0;
  };
  using Message = std::variant<msg::QuickFindChar, msg::QuickFindClear, msg::QuickFindExpired>;
  // A typed character answers Typed; clearing and expiry answer nothing.
  std::optional<Typed> update(const Message& message, ShownEntries shown);
};

}  // namespace plimbar::panel
