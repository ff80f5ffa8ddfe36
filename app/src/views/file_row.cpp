/*
 * Turns a row number of a panel into text cells and picks the colours they are drawn in. file_row
 * asks its context for the panel on each call, maps the row to an entry and runs that entry
 * through the helpers for name, date, attributes and folder size. The helpers keep no state and
 * answer an unusable time or an unmeasured folder with empty text or no value, so one odd entry
 * cannot spoil the list. panel_row_style never looks at the panel: the theme and two flags decide
 * everything.
 */
#include "views/file_row.hpp"

#include <cmath>
#include <ctime>
#include <vector>

#include "ui_widgets/fonts.hpp"
#include "util/format_size.hpp"

namespace plimbar::views {
namespace {

constexpr float EXT_COL_WIDTH = 80;
constexpr float SIZE_COL_WIDTH = 100;
constexpr float DATE_COL_WIDTH = 150;
constexpr float ATTR_COL_WIDTH = 110;
// Average advance of the name font at 13 px, to turn the column width into characters.
constexpr float NAME_CHAR_PX = 8.06f;

// Byte offsets of the code points of a UTF-8 text (continuation bytes never start one).
std::vector<std::size_t> scalar_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  return out;
}

// Bytes outside A to Z pass through unchanged, so UTF-8 text stays intact; file_row needs this
// form because the icon map is keyed by lower-case extensions.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

ui_widgets::VirtualCell cell(std::string text, float width, bool accent) {
  ui_widgets::VirtualCell c;
  c.text = q(text);
  c.width = ui_widgets::CellWidth::fixed(width);
  c.color = accent ? ui_widgets::CellColor::accent() : ui_widgets::CellColor::text();
  return c;
}

}  // namespace

std::pair<std::string, std::string> split_name(std::string_view name, bool is_folder) {
  if (is_folder) return {std::string(name), {}};
  // The last dot decides: "a.tar.gz" gives "a.tar" and "gz", "name." gives "name" with an empty
  // extension, and ".profile" stays whole because its dot is at 0.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string ellipsize_middle(std::string_view text, std::size_t n) {
  const auto starts = scalar_starts(text);
  if (starts.size() <= n) return std::string(text);
  if (n < 2) return "…";
  // The ellipsis takes one of the n characters. With n = 8 the tail gets 3 and the head 4, and
  // both cuts fall on code point starts, so no multi-byte character is split.
  const std::size_t tail = (n - 1) / 2;
  const std::size_t head = n - 1 - tail;
  std::string out(text.substr(0, starts[head]));
  out += "…";
  out += text.substr(starts[starts.size() - tail]);
  return out;
}

std::optional<std::uint64_t> folder_size_lookup(const panel::PanelState& panel,
                                                const plugin_host::VfsEntry& entry) {
  // An absent key means "not measured", which differs from a measured 0: file_row shows "<DIR>"
  // for the first and a formatted size for the second.
  const auto it = panel.folder_sizes.find(entry.name);
  if (it == panel.folder_sizes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::tm> file_time_utc(std::int64_t secs) {
  // std::tm holds the year as an int offset from 1900.
  constexpr std::int64_t LIMIT = 67767976233316800LL;  // about year 2^31
  if (secs > LIMIT || secs < -LIMIT) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm out{};
  if (gmtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

std::string date_text(const std::optional<plugin_host::VfsTime>& mtime) {
  // The UTC conversion serves only as a range check here. The local one is tested again below,
  // since a zone offset can push a time at the very edge out of range.
  if (!mtime || !file_time_utc(mtime->secs)) return {};
  const std::time_t t = static_cast<std::time_t>(mtime->secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

std::string attribute_text(const plugin_host::VfsEntry& entry) {
  std::string out = entry.is_symlink ? "l" : "-";
  static constexpr char LETTERS[3] = {'r', 'w', 'x'};
  for (int shift = 6; shift >= 0; shift -= 3) {
    for (int bit = 0; bit < 3; ++bit) {
      // Bits are read from the highest down: mode 0754 gives "rwx", "r-x" and "r--" for shifts 6,
      // 3 and 0. Bits above these nine are ignored.
      const bool set = (entry.mode >> (shift + 2 - bit)) & 1u;
      out += set ? LETTERS[bit] : '-';
    }
  }
  return out;
}

std::string entry_display_name(const panel::PanelState& panel, const plugin_host::VfsEntry& entry) {
  const std::string scheme = panel.vfs ? panel.vfs->scheme() : std::string();
  if (scheme != "search" && scheme != "trash") return entry.name;
  std::string_view name = entry.name;
  // A trailing slash would leave an empty last component, so "/a/b/" becomes "/a/b" and then "b".
  // A lone "/" is kept and falls back to the full name below.
  while (name.size() > 1 && name.back() == '/')
    name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= name.size()) return entry.name;
  return std::string(name.substr(slash + 1));
}

ui_widgets::VirtualRow file_row(const FileRowContext& ctx, std::uint64_t row) {
  const panel::PanelState* panel = ctx.panel ? ctx.panel() : nullptr;
  if (!panel) return {};
  const QFont name_font = ui_widgets::monospace_font();
  const std::string lead = " " + utf8_of(FOLDER_GLYPH) + "\u00A0";
  ui_widgets::VirtualRow out;
  std::uint64_t position = row;
  if (panel->has_parent_row()) {
    if (row == 0) {
      auto name = cell(lead + "..", ctx.name_width, false);
      name.font = name_font;
      name.bold = true;
      out.cells.push_back(std::move(name));
      out.cells.push_back(cell({}, EXT_COL_WIDTH, false));
      out.cells.push_back(cell("<UP>", SIZE_COL_WIDTH, false));
      return out;
    }
    // The parent row takes number 0, so row 1 is entry 0; without a parent row the numbers agree.
    position = row - 1;
  }
  const plugin_host::VfsEntry* e = panel->visible_entry(static_cast<std::size_t>(position));
  if (!e) return {};
  // Marks are looked up by the full entry name, not by the shortened one shown in search and trash
  // listings.
  const bool marked = panel->selection.marked.contains(e->name);
  const auto [stem, ext] = split_name(entry_display_name(*panel, *e), e->is_dir);
  char32_t glyph = FOLDER_GLYPH;
  if (!e->is_dir) {
    glyph = FILE_GLYPH;
    if (ctx.extension_icons) {
      if (const auto it = ctx.extension_icons->find(lower_ascii(ext));
          it != ctx.extension_icons->end()) {
        glyph = it->second;
      }
    }
  }
  // A width of 140 gives 136 / 8.06, rounded down to 16 characters. The leading space, the glyph
  // and the no-break space count among them, leaving 13 for the stem.
  const auto chars =
      static_cast<std::size_t>(std::floor(std::max(0.0f, ctx.name_width - 4) / NAME_CHAR_PX));
  auto name =
      cell(ellipsize_middle(" " + utf8_of(glyph) + "\u00A0" + stem, chars), ctx.name_width, marked);
  name.font = name_font;
  name.bold = e->is_dir;
  out.cells.push_back(std::move(name));
  out.cells.push_back(cell(ext, EXT_COL_WIDTH, marked));
  std::string size;
  if (e->is_dir) {
    const auto measured = folder_size_lookup(*panel, *e);
    size = measured ? util::format_size(ctx.binary_units, ctx.decimals, *measured) : "<DIR>";
  } else {
    size = util::format_size(ctx.binary_units, ctx.decimals, e->size);
  }
  out.cells.push_back(cell(size, SIZE_COL_WIDTH, marked));
  out.cells.push_back(cell(date_text(e->mtime), DATE_COL_WIDTH, marked));
  out.cells.push_back(cell(attribute_text(*e), ATTR_COL_WIDTH, marked));
  return out;
}

ui_widgets::RowStyle panel_row_style(const ui_widgets::Theme& theme, std::uint64_t, bool is_cursor,
                                     bool is_odd) {
  using ui_widgets::Rgba;
  const auto& pal = theme.palette;
  ui_widgets::RowStyle s;
  // The cursor is tested first and returns, so a cursor on an odd row never gets the stripe
  // colour.
  if (is_cursor) {
    s.background = Rgba::from_qcolor(pal.color(QPalette::Highlight));
    s.text = Rgba::from_qcolor(pal.color(QPalette::HighlightedText));
    s.accent = ui_widgets::mix_colors(s.text, MARK_ACCENT, 0.35f);
    return s;
  }
  s.text = Rgba::from_qcolor(pal.color(QPalette::WindowText));
  s.accent = MARK_ACCENT;
  if (is_odd) {
    s.background = ui_widgets::mix_colors(Rgba::from_qcolor(pal.color(QPalette::Window)),
                                          Rgba::from_qcolor(pal.color(QPalette::Button)), 0.5f);
  }
  return s;
}

}  // namespace plimbar::views
