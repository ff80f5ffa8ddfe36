#pragma once
// A list of equal-height rows that never creates a widget per row: on each paint it asks its
// owner for the rows that meet the viewport and paints their text cells. It draws its own
// vertical scrollbar, reports clicks by row index and its scroll offset, and applies each scroll
// request of the owner once (by token). Keys are the owner's business.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QWidget>

#include "ui_widgets/shaped_text.hpp"

namespace ui_widgets {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  QColor to_qcolor() const { return QColor::fromRgbF(r, g, b, a); }
  static Rgba from_qcolor(const QColor& c) {
    return {static_cast<float>(c.redF()), static_cast<float>(c.greenF()),
            static_cast<float>(c.blueF()), static_cast<float>(c.alphaF())};
  }
  bool operator==(const Rgba&) const = default;
};

// Component-wise linear mix a + (b - a) * t, t clamped to 0..1.
Rgba mix_colors(Rgba a, Rgba b, float t);

// What a row style needs of the look: the palette and whether it is a dark one.
struct Theme {
  QPalette palette;
  bool dark = false;
  // Dark when the window background is darker than its text.
  static Theme from_palette(const QPalette& palette);
};

struct CellWidth {
  enum class Kind : std::uint8_t { Fixed, Fill };
  Kind kind = Kind::Fill;
  float px = 0;
  static CellWidth fixed(float px) { return {Kind::Fixed, px}; }
  static CellWidth fill() { return {Kind::Fill, 0}; }
  bool operator==(const CellWidth&) const = default;
};

struct CellColor {
  enum class Kind : std::uint8_t { Text, Accent, Custom };
  Kind kind = Kind::Text;
  Rgba custom;
  static CellColor text() { return {Kind::Text, {}}; }
  static CellColor accent() { return {Kind::Accent, {}}; }
  static CellColor of(Rgba c) { return {Kind::Custom, c}; }
  bool operator==(const CellColor&) const = default;
};

struct VirtualCell {
  std::optional<QFont> font;  // none: the list's default font
  QString text;
  CellWidth width;
  CellColor color;
  bool bold = false;
  bool centered = false;
};

struct VirtualRow {
  std::vector<VirtualCell> cells;
  std::optional<Rgba> background;  // replaces the style's background for this row
};

struct RowStyle {
  std::optional<Rgba> background;
  Rgba text;
  Rgba accent;
  bool operator==(const RowStyle&) const = default;
};

// The owner's scroll request: make a row visible, jump to an offset, or nothing. A request is
// applied once per token.
struct ListScrollRequest {
  static constexpr std::uint32_t MAKE_VISIBLE = 0;
  static constexpr std::uint32_t OFFSET = 1;
  static constexpr std::uint32_t NONE = 2;
  std::uint32_t mode = NONE;
  double value = 0;  // a row index, or an offset in px
  std::uint64_t token = 0;
};

struct VirtualListConfig {
  std::optional<std::uint64_t> cursor;
  QFont default_font;
  ListScrollRequest scroll_request;
  std::function<VirtualRow(std::uint64_t)> row_builder;
  std::uint64_t row_count = 0;
  std::function<RowStyle(const Theme&, std::uint64_t, bool is_cursor, bool is_odd)> row_style;
  std::function<void(std::uint64_t)> on_click;
  std::function<void(std::uint64_t)> on_double_click;
  std::function<void(std::uint64_t)> on_right_click;
  std::function<void(float offset, float viewport)> on_scroll;
  float row_height = 19;
  float text_size = 13;
  float inset_x = 0;
  bool striped = false;
};

// The built-in row colours, by theme darkness.
RowStyle default_row_style(bool dark, bool is_cursor, bool is_odd);

// Cell widths of one row: Fixed cells keep theirs, Fill cells share what is left equally.
std::vector<float> cell_widths(const std::vector<VirtualCell>& cells, float width, float inset_x);

class VirtualList : public QWidget {
 public:
  explicit VirtualList(QWidget* parent = nullptr);

  // Replaces the configuration; applies a new scroll request and clamps the offset.
  void set_config(VirtualListConfig config);
  const VirtualListConfig& config() const { return config_; }

  float offset() const { return offset_; }
  // Rows first <= r < last that meet the viewport.
  std::pair<std::uint64_t, std::uint64_t> visible_range() const;
  // Row under a y position in widget coordinates.
  std::optional<std::uint64_t> row_at(float y) const;
  // How many rows the builder has produced since construction.
  std::uint64_t rows_built() const { return rows_built_; }
  // Whether the scrollbar is shown and where its thumb lies (top, length) in widget coordinates.
  bool has_scrollbar() const;
  std::pair<float, float> thumb() const;
  // Overrides the darkness taken from the palette (none: from the palette).
  void set_dark(std::optional<bool> dark);

  QSize sizeHint() const override { return {200, 200}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  float content_height() const;
  float max_offset() const;
  void apply_request();
  void clamp_offset();
  void set_offset(float offset);
  void report_scroll();
  bool on_scrollbar(float x) const;
  void press(QMouseEvent* event);
  Theme theme() const;

  VirtualListConfig config_;
  float offset_ = 0;
  bool dragging_ = false;
  float drag_anchor_ = 0;
  bool pending_double_ = false;
  std::optional<std::uint64_t> pressed_row_;
  std::uint64_t last_token_ = 0;
  std::optional<std::pair<float, float>> reported_;
  std::uint64_t rows_built_ = 0;
  std::optional<bool> dark_;
  // Cells already shaped, so that a scrolled frame shapes only the rows it brings in.
  ShapedTextCache text_;
};

}  // namespace ui_widgets
