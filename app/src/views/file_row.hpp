#pragma once
// How one row of a panel's file list looks: the ".." row, or an entry with its icon and name,
// extension, size, date and attributes, as text cells for the virtual list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "panel/panel_state.hpp"
#include "ui_widgets/virtual_list.hpp"

#include <plimbar/utf8.hpp>

namespace plimbar::views {

// Lower-case extension (no dot) to icon code point.
using ExtensionIcons = std::unordered_map<std::string, char32_t>;

// Where a view finds the panel it shows. Asked on every paint, so that a row is never built
// from a panel that has moved since the last sync; null gives empty rows.
using PanelRef = std::function<const panel::PanelState*()>;

inline constexpr char32_t FOLDER_GLYPH = 0xE5FF;
inline constexpr char32_t FILE_GLYPH = 0xEA7B;
inline constexpr ui_widgets::Rgba MARK_ACCENT{0.92f, 0.55f, 0.20f, 1.0f};

// (stem, extension): folders have no extension; a leading dot starts no extension.
std::pair<std::string, std::string> split_name(std::string_view name, bool is_folder);
// At most n characters (Unicode scalar values), the middle replaced by "…".
std::string ellipsize_middle(std::string_view text, std::size_t n);
// The measured size of a folder entry, when there is one.
std::optional<std::uint64_t> folder_size_lookup(const panel::PanelState& panel,
                                                const plugin_host::VfsEntry& entry);
// Seconds since the epoch as a UTC date-time; none when out of the representable range.
std::optional<std::tm> file_time_utc(std::int64_t secs);
// "%Y-%m-%d %H:%M" in the local time zone; empty without a representable time.
std::string date_text(const std::optional<plugin_host::VfsTime>& mtime);
// "l" or "-" then rwx for owner, group and others.
std::string attribute_text(const plugin_host::VfsEntry& entry);
// Search and trash listings hold full paths: their last component is shown.
std::string entry_display_name(const panel::PanelState& panel, const plugin_host::VfsEntry& entry);

// What the row builder of one file list captures.
struct FileRowContext {
  PanelRef panel;
  std::shared_ptr<const ExtensionIcons> extension_icons;
  float name_width = 140;
  bool binary_units = true;
  std::uint8_t decimals = 1;
};

ui_widgets::VirtualRow file_row(const FileRowContext& ctx, std::uint64_t row);
ui_widgets::RowStyle panel_row_style(const ui_widgets::Theme& theme, std::uint64_t row,
                                     bool is_cursor, bool is_odd);

using plimbar::utf8_of;

}  // namespace plimbar::views
