#pragma once
// One table of shortcut rows serves both the key handling and the F1 help, so the two cannot
// drift apart.
#include <array>
#include <optional>
#include <string_view>

#include <QString>
#include <Qt>

#include "viewer_app.hpp"

namespace plimbar::viewer {

// A pressed key: the named key (Qt::Key) and the text it produced.
struct KeyPress {
  int key = 0;
  QString text;
  Qt::KeyboardModifiers mods;
};

struct ShortcutRow {
  std::string_view section;
  std::string_view keys;
  std::string_view action;
  std::optional<ViewerMessage> (*handler)(const KeyPress&);
};

extern const std::array<ShortcutRow, 21> SHORTCUTS;

// The message of the first row whose handler takes the key, or none.
std::optional<ViewerMessage> map_key(const KeyPress& key);

}  // namespace plimbar::viewer
