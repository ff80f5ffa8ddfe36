#pragma once
// The base of the text and hex views: rows of ROW_H over a shared byte buffer, scrolled by a
// vertical bar, the wheel and the navigation keys, in the views' common colours.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <QString>
#include <QWidget>

#include "ui_widgets/byte_view.hpp"
#include "ui_widgets/virtual_list.hpp"

class QPainter;
class QRectF;
class QWheelEvent;

namespace ui_widgets {

// The colours both views paint with; each adds those of its own side column.
struct RowViewColors {
  Rgba background, text, selection, track, thumb;
};
RowViewColors row_view_colors(bool dark);

// A scroll-bar thumb: a bar with rounded ends filling `rect`.
void fill_thumb(QPainter& p, const QRectF& rect, Rgba colour);

// The rows a text or hex view scrolls through, ROW_H each: the first shown row and its limits,
// the scroll request applied once per value, the vertical bar (painted, clicked, dragged), the
// wheel, the navigation keys and Ctrl+C, and the light or dark choice. A view says how many rows
// its buffer makes, how high their area is, which row shows a scroll target, and what Ctrl+C
// copies.
class RowView : public QWidget {
 public:
  void set_scroll_to(std::optional<std::uint64_t> target);
  void set_on_copy(std::function<void(QString)> on_copy) { on_copy_ = std::move(on_copy); }
  // Overrides the darkness taken from the palette.
  void set_dark(std::optional<bool> dark);

  // Key handling, also for keys that reach the window elsewhere; true when used.
  bool handle_key(int key, Qt::KeyboardModifiers mods);

  std::uint64_t first_row() const { return first_; }
  // Rows of the whole buffer.
  virtual std::uint64_t total_rows() const = 0;
  // Visible rows of the viewport.
  std::uint64_t rows() const;

  QSize sizeHint() const override { return {640, 480}; }

 protected:
  explicit RowView(QWidget* parent);

  // Height of the rows' area: the widget's, less what the view keeps below it.
  virtual float viewport_height() const { return static_cast<float>(height()); }
  // The row that shows a scroll target.
  virtual std::uint64_t target_row(std::uint64_t target) const { return target; }
  virtual void copy() = 0;

  std::string_view view() const { return bytes_ ? *bytes_ : std::string_view{}; }
  bool dark() const;
  std::uint64_t max_first() const;
  // Brings the first row back within its limits, for a caller that repaints anyway.
  void clamp_first() { first_ = std::min(first_, max_first()); }
  void set_first(std::int64_t row);
  void set_first_u(std::uint64_t row);
  void apply_scroll_request();

  // The vertical bar along the right edge, as tall as the rows' area; turns on antialiasing.
  void paint_vbar(QPainter& p, const RowViewColors& c) const;
  // A left press: on the bar, grabs the thumb, or centres it under the pointer and grabs its
  // middle; false off the bar.
  bool press_vbar(QPointF pos);
  // Moves a grabbed thumb with the pointer; false when no thumb is grabbed.
  bool drag_vbar(QPointF pos);
  // Scrolls by a wheel event's vertical part: pixels by whole rows, mouse-wheel steps by three
  // rows each. False for pixels that make no whole row.
  bool wheel_rows(const QWheelEvent& event);

  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

  SharedBytes bytes_;
  std::function<void(QString)> on_copy_;
  std::optional<float> vthumb_drag_;
  bool selecting_ = false;

 private:
  // The first row for a thumb `at` pixels down a track with `free` pixels the thumb can move.
  std::uint64_t first_at(float at, float free) const;

  std::uint64_t first_ = 0;
  std::optional<std::uint64_t> scroll_to_;
  std::optional<std::uint64_t> applied_scroll_;
  bool scroll_pending_ = false;
  std::optional<bool> dark_;
};

}  // namespace ui_widgets
