#pragma once
// What the drive bar of one panel shows, as plain data: the home button, one entry per drive
// (a single button, or a split button with an eject or mount half) and the trash button. The
// widget draws it; every press sends the entry's message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_message.hpp"
#include "drives/drives.hpp"
#include "panel/panel_state.hpp"

namespace plimbar::app {

inline constexpr std::string_view GLYPH_HOME = "\uf015";
inline constexpr std::string_view GLYPH_EJECT = "\uf052";
inline constexpr std::string_view GLYPH_MOUNT = "\uf1e6";
inline constexpr std::string_view GLYPH_TRASH = "\uf1f8";

struct DriveBarEntry {
  enum class Kind { Home, Drive, Trash };
  Kind kind = Kind::Drive;
  std::string text;  // a glyph for home and trash, the drive's name otherwise
  std::string tooltip_id;
  bool selected = false;
  std::optional<AppMessage> press;  // none: drawn disabled
  // The right half of a split button (eject or mount).
  bool split = false;
  std::string action_glyph;
  std::string action_tooltip_id;
  std::optional<AppMessage> action_press;
};

// Whether `path` is `prefix` or lies below it, comparing whole path components.
bool path_has_prefix(std::string_view path, std::string_view prefix);

std::vector<DriveBarEntry> drive_bar(Side side, const panel::PanelState& panel,
                                     const std::vector<drives::Drive>& drives,
                                     const std::optional<std::string>& busy_device,
                                     const std::string& home);

// A text key of the entries that changes whenever what is drawn changes.
std::string drive_bar_key(const std::vector<DriveBarEntry>& entries);

}  // namespace plimbar::app
