/*
 * Scrolling base for views made of fixed-height rows, with the index of the first visible row as
 * the scroll position. Keys, the wheel, scroll requests and the scrollbar all end in a new first
 * row limited by the total row count. A press on the bar stores where the thumb was grabbed, and
 * later moves use that distance until the derived view resets it on release.
 */
#include "ui_widgets/row_view.hpp"

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

namespace ui_widgets {

RowViewColors row_view_colors(bool dark) {
  if (dark)
    return {{0.08f, 0.08f, 0.12f, 1},
            {0.85f, 0.85f, 0.9f, 1},
            {0.3f, 0.55f, 0.95f, 0.4f},
            {0.13f, 0.13f, 0.18f, 1},
            {0.4f, 0.42f, 0.55f, 1}};
  return {{0.98f, 0.98f, 0.98f, 1},
          {0.12f, 0.12f, 0.16f, 1},
          {0.2f, 0.5f, 0.95f, 0.3f},
          {0.88f, 0.88f, 0.92f, 1},
          {0.6f, 0.62f, 0.7f, 1}};
}

void fill_thumb(QPainter& p, const QRectF& rect, Rgba colour) {
  QPainterPath path;
  path.addRoundedRect(rect, THUMB_RADIUS, THUMB_RADIUS);
  p.fillPath(path, colour.to_qcolor());
}

RowView::RowView(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Qt then skips erasing the background, so the derived paintEvent has to fill the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void RowView::set_scroll_to(std::optional<std::uint64_t> target) {
  scroll_to_ = target;
  // The request stays pending until the widget has a height; resizeEvent tries again.
  scroll_pending_ = true;
  apply_scroll_request();
}

void RowView::set_dark(std::optional<bool> dark) {
  dark_ = dark;
  update();
}

bool RowView::dark() const {
  return dark_ ? *dark_ : Theme::from_palette(palette()).dark;
}

std::uint64_t RowView::rows() const {
  // A partly visible row is not counted, but the result is at least 1 so that page keys still move
  // in a tiny view.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(viewport_height() / ROW_H)),
                                 1);
}

std::uint64_t RowView::max_first() const {
  const std::uint64_t total = total_rows();
  const std::uint64_t r = rows();
  // The comparison keeps the unsigned subtraction from wrapping when all rows fit.
  return total > r ? total - r : 0;
}

void RowView::set_first(std::int64_t row) {
  // Cast directly, a negative row would become a huge one and jump to the end.
  set_first_u(row < 0 ? 0 : static_cast<std::uint64_t>(row));
}

void RowView::set_first_u(std::uint64_t row) {
  row = std::min(row, max_first());
  if (row != first_) {
    first_ = row;
    update();
  }
}

// The target row is centred. The rows counted are those of the whole height, whatever the view
// keeps below them.
void RowView::apply_scroll_request() {
  if (!scroll_pending_ || height() <= 0) return;
  scroll_pending_ = false;
  // A target equal to the last applied one is skipped, so repeating it does not undo the user's
  // own scrolling. An empty request clears that memory, after which the same target scrolls again.
  if (scroll_to_ && applied_scroll_ != scroll_to_) {
    const std::uint64_t r =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(height() / ROW_H)), 1);
    const std::uint64_t row = target_row(*scroll_to_);
    const std::uint64_t total = total_rows();
    // With 100 rows and r = 20, row 50 gives 40, row 5 gives 0 and row 98 is held at 80.
    first_ = std::min(total > r ? total - r : 0, row >= r / 2 ? row - r / 2 : 0);
    update();
  }
  applied_scroll_ = scroll_to_;
}

void RowView::resizeEvent(QResizeEvent*) {
  apply_scroll_request();
  clamp_first();
}

// The result tells whether the key was used; keyPressEvent passes unused keys to QWidget.
bool RowView::handle_key(int key, Qt::KeyboardModifiers mods) {
  if (const auto to = first_row_after_key(key, first_, rows(), max_first())) {
    set_first_u(*to);
    return true;
  }
  if (key == Qt::Key_C && (mods & (Qt::ControlModifier | Qt::MetaModifier))) {
    copy();
    return true;
  }
  return false;
}

void RowView::keyPressEvent(QKeyEvent* event) {
  if (handle_key(event->key(), event->modifiers()))
    event->accept();
  else
    QWidget::keyPressEvent(event);
}

bool RowView::wheel_rows(const QWheelEvent& event) {
  const QPoint px = event.pixelDelta();
  if (!px.isNull()) {
    // A positive delta moves towards earlier rows. Less than one row of pixels scrolls nothing and
    // returns false, which leaves the event to others.
    const auto r = static_cast<std::int64_t>(px.y() / ROW_H);
    if (r != 0) set_first(static_cast<std::int64_t>(first_) - r);
    return r != 0;
  }
  const auto dy = static_cast<std::int64_t>(std::trunc(event.angleDelta().y() / 120.0));
  // 120 angle units are one wheel notch, worth three rows: -240 moves 6 rows down.
  set_first(static_cast<std::int64_t>(first_) - 3 * dy);
  return true;
}

void RowView::paint_vbar(QPainter& p, const RowViewColors& c) const {
  const float w = static_cast<float>(width());
  const float vh = viewport_height();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRectF(w - BAR_W, 0, BAR_W, vh), c.track.to_qcolor());
  if (auto t = scrollbar_thumb(0, vh, static_cast<double>(first_),
                               static_cast<double>(total_rows()), std::ceil(vh / ROW_H)))
    fill_thumb(p, QRectF(w - BAR_W + 2, t->first, THUMB_W, t->second), c.thumb);
}

// Maps the thumb's place in its free track to a row: at 50 of 200 with a last first row of 1000
// gives 250. No free track gives 0 instead of a division by zero.
std::uint64_t RowView::first_at(float at, float free) const {
  const std::uint64_t mf = max_first();
  return free > 0 ? std::min(mf, static_cast<std::uint64_t>(static_cast<double>(at) / free *
                                                            static_cast<double>(mf)))
                  : 0;
}

bool RowView::press_vbar(QPointF pos) {
  // Presses left of the bar go back to the caller; all others are claimed, even when there is
  // nothing to scroll.
  if (pos.x() < width() - BAR_W) return false;
  const float vh = viewport_height();
  const double total = static_cast<double>(std::max<std::uint64_t>(total_rows(), 1));
  const auto t =
      scrollbar_thumb(0, vh, static_cast<double>(first_), total, static_cast<double>(rows()) - 1);
  if (t && pos.y() >= t->first && pos.y() < t->first + t->second) {
    vthumb_drag_ = static_cast<float>(pos.y()) - t->first;
  } else {
    const float thumb = t ? t->second : 0;
    const float free = std::max(vh - thumb, 0.0f);
    // A press beside the thumb centres it on the pointer, and the drag goes on from its middle.
    set_first_u(first_at(std::clamp(static_cast<float>(pos.y()) - thumb / 2, 0.0f, free), free));
    vthumb_drag_ = thumb / 2;
  }
  return true;
}

// The thumb keeps the length the painted one's rule gives it, with the visible rows as the
// viewport.
bool RowView::drag_vbar(QPointF pos) {
  if (!vthumb_drag_) return false;
  const float vh = viewport_height();
  // At least 1, because the next line divides by it.
  const double total = static_cast<double>(std::max<std::uint64_t>(total_rows(), 1));
  const double ratio = std::min(1.0, std::max(0.05, static_cast<double>(rows()) / total));
  const float thumb =
      static_cast<float>(std::min<double>(vh, std::max(ratio * vh, double{MIN_THUMB})));
  const float free = std::max(vh - thumb, 0.0f);
  set_first_u(first_at(std::clamp(static_cast<float>(pos.y()) - *vthumb_drag_, 0.0f, free), free));
  return true;
}

}  // namespace ui_widgets
