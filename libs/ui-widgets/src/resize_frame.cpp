/*
 * Wraps a content widget in a frame whose edges can be dragged with the mouse. Event filters on
 * the frame, its descendants and its parent bring mouse events to one handler, which finds the
 * edge under the pointer and works out a size from the drag. That size goes out through the
 * on_resize callback; the frame itself changes size in relayout, after a new config or a new
 * maximum arrives. A drag therefore becomes visible once the callback's owner hands the size back
 * through set_config.
 */
#include "ui_widgets/resize_frame.hpp"

#include <QChildEvent>
#include <QLayout>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace ui_widgets {

namespace {

// Start is tested first, so it wins when the frame is so small that both edges lie within the
// margin.
EdgeHit axis_hit(float lo, float hi, float p, float margin) {
  if (std::abs(p - lo) <= margin) return EdgeHit::Start;
  if (std::abs(p - hi) <= margin) return EdgeHit::End;
  return EdgeHit::None;
}

// Turns pointer movement into growth: moving the Start edge by -10 makes the frame 10 larger,
// while the End edge grows with the movement.
float change(EdgeHit edge, float delta) {
  switch (edge) {
    case EdgeHit::Start:
      return -delta;
    case EdgeHit::End:
      return delta;
    case EdgeHit::None:
      break;
  }
  return 0;
}

// The minimum wins over a smaller maximum: wanted 50, min 100 and max 80 give 100.
float clamp_axis(float wanted, float min, float max) {
  return std::min(std::max(wanted, min), std::max(max, min));
}

}  // namespace

EdgePair edge_hit_test(float x, float y, float w, float h, float px, float py, float margin) {
  // axis_hit looks at one axis alone, so without this check a point far below the frame but level
  // with its left edge would count as a hit.
  if (px < x - margin || py < y - margin || px > x + w + margin || py > y + h + margin)
    return {EdgeHit::None, EdgeHit::None};
  return {axis_hit(x, x + w, px, margin), axis_hit(y, y + h, py, margin)};
}

FrameSize resized_size(FrameSize start, EdgePair edges, float dx, float dy, float factor,
                       FrameSize min, std::optional<FrameSize> max) {
  constexpr float UNBOUNDED = std::numeric_limits<float>::infinity();
  const float max_w = max ? max->width : UNBOUNDED;
  const float max_h = max ? max->height : UNBOUNDED;
  // The movement is measured from the start of the drag, not from the last event, so clamping and
  // rounding do not build up. Width 200, End edge, dx 15 and factor 2 give 230 before clamping.
  return {clamp_axis(start.width + change(edges.first, dx) * factor, min.width, max_w),
          clamp_axis(start.height + change(edges.second, dy) * factor, min.height, max_h)};
}

FrameSize frame_layout_size(FrameSize wanted, FrameSize min, FrameSize parent_max) {
  return {clamp_axis(wanted.width, min.width, parent_max.width),
          clamp_axis(wanted.height, min.height, parent_max.height)};
}

ResizeFrame::ResizeFrame(QWidget* content, ResizeFrameConfig config, QWidget* parent)
    : QWidget(parent), content_(content), config_(std::move(config)) {
  setMouseTracking(true);
  content_->setParent(this);
  watch(this);
  watch(content_);
  // The grab margin reaches outside the frame, where the parent receives the mouse events.
  // Tracking is needed to get moves while no button is held.
  if (parent) parent->installEventFilter(this), parent->setMouseTracking(true);
  relayout();
}

// Mouse events go to the widget under the pointer, so the filter has to sit on the whole widget
// subtree. Watching an object twice is harmless, as Qt keeps a single installation of the same
// filter.
void ResizeFrame::watch(QObject* object) {
  object->installEventFilter(this);
  if (auto* w = qobject_cast<QWidget*>(object)) w->setMouseTracking(true);
  for (QObject* child : object->children())
    if (child->isWidgetType()) watch(child);
}

void ResizeFrame::set_config(ResizeFrameConfig config) {
  config_ = std::move(config);
  relayout();
}

void ResizeFrame::set_max_size(std::optional<FrameSize> max) {
  max_size_ = max;
  relayout();
}

FrameSize ResizeFrame::frame_size() const {
  return {static_cast<float>(width()), static_cast<float>(height())};
}

void ResizeFrame::relayout() {
  constexpr float UNBOUNDED = std::numeric_limits<float>::infinity();
  const FrameSize max = max_size_.value_or(FrameSize{UNBOUNDED, UNBOUNDED});
  const FrameSize size = frame_layout_size({config_.width, config_.height},
                                           {config_.min_width, config_.min_height}, max);
  setFixedSize(static_cast<int>(std::lround(size.width)),
               static_cast<int>(std::lround(size.height)));
  if (content_) content_->setGeometry(0, 0, width(), height());
}

bool ResizeFrame::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      // Children added to the parent are siblings of the frame and stay unfiltered; those added
      // inside the frame are watched with their own children.
      if (watched != parent()) {
        auto* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) watch(child);
      }
      return false;
    case QEvent::Resize:
      // A resize of the parent replaces whatever maximum was set before with the area inside its
      // margins.
      if (watched == parent() && content_) {
        QRect area = parentWidget()->contentsRect();
        if (auto* layout = parentWidget()->layout())
          area = area.marginsRemoved(layout->contentsMargins());
        const QSize s = area.size();
        set_max_size(FrameSize{static_cast<float>(s.width()), static_cast<float>(s.height())});
      }
      return false;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
      // Watched widgets have different local coordinates, so the global position is the common
      // ground. It also stays valid if the frame moves during a drag.
      return handle_mouse(event, static_cast<QMouseEvent*>(event)->globalPosition());
    default:
      return false;
  }
}

bool ResizeFrame::handle_mouse(QEvent* event, QPointF global) {
  const QPointF local = mapFromGlobal(global);
  auto* mouse = static_cast<QMouseEvent*>(event);
  switch (event->type()) {
    case QEvent::MouseMove: {
      if (drag_) {
        const FrameSize size = resized_size(
            drag_->start, drag_->edges, static_cast<float>(global.x() - drag_->origin.x()),
            static_cast<float>(global.y() - drag_->origin.y()), config_.resize_factor,
            {config_.min_width, config_.min_height}, max_size_);
        if (config_.on_resize) config_.on_resize(size.width, size.height);
        // Consumed, so the content does not react to moves that belong to a drag.
        return true;
      }
      const EdgePair hit = edge_hit_test(
          0, 0, static_cast<float>(width()), static_cast<float>(height()),
          static_cast<float>(local.x()), static_cast<float>(local.y()), config_.grab_margin);
      // Hover moves are passed on, and the cursor is touched only when the edge under the pointer
      // changes.
      if (hit != hover_) {
        hover_ = hit;
        update_cursor();
      }
      return false;
    }
    case QEvent::MouseButtonPress: {
      if (mouse->button() != Qt::LeftButton) return false;
      const EdgePair hit = edge_hit_test(
          0, 0, static_cast<float>(width()), static_cast<float>(height()),
          static_cast<float>(local.x()), static_cast<float>(local.y()), config_.grab_margin);
      if (hit == EdgePair{EdgeHit::None, EdgeHit::None}) return false;
      // Keeps the size on screen, which may differ from the configured one after clamping.
      drag_ = Drag{global, frame_size(), hit};
      update_cursor();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (mouse->button() != Qt::LeftButton || !drag_) return false;
      // Must come before update_cursor, which prefers the drag's edges over the hovered ones.
      drag_.reset();
      update_cursor();
      if (config_.on_resize_end) config_.on_resize_end(frame_size().width, frame_size().height);
      return true;
    }
    default:
      return false;
  }
}

void ResizeFrame::update_cursor() {
  const EdgePair e = drag_ ? drag_->edges : hover_;
  // The parent needs the cursor too, because part of the grab margin lies over it.
  QWidget* target = parentWidget() ? parentWidget() : this;
  const bool h = e.first != EdgeHit::None;
  const bool v = e.second != EdgeHit::None;
  if (!h && !v) {
    target->unsetCursor();
    unsetCursor();
    return;
  }
  Qt::CursorShape shape = Qt::SizeHorCursor;
  // Equal ends mean top left or bottom right, which share one diagonal; mixed ends mean the other
  // two corners.
  if (h && v)
    shape = (e.first == e.second) ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  else if (v)
    shape = Qt::SizeVerCursor;
  target->setCursor(shape);
  setCursor(shape);
}

}  // namespace ui_widgets
