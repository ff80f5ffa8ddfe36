/*
 * Implements a wrapping layout around one routine, arrange, which breaks the items into lines and
 * measures them. heightForWidth runs it without touching the items and setGeometry runs it again
 * to move them, so the height promised for a width is the height used. Empty items, such as hidden
 * widgets, take no room.
 */
#include "views/flow_row.hpp"

#include <QWidget>
#include <algorithm>

namespace plimbar::views {

FlowRow::FlowRow(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow() {
  // A QLayout subclass must delete its own items; the widgets they point to belong to the parent
  // widget.
  while (QLayoutItem* item = takeAt(0))
    delete item;
}

void FlowRow::addItem(QLayoutItem* item) {
  items_.append(item);
}

int FlowRow::count() const {
  return static_cast<int>(items_.size());
}

QLayoutItem* FlowRow::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[index] : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index) {
  return index >= 0 && index < count() ? items_.takeAt(index) : nullptr;
}

int FlowRow::heightForWidth(int width) const {
  return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowRow::sizeHint() const {
  QSize size;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    size.rwidth() += (size.width() > 0 ? gap_ : 0) + hint.width();
    size.setHeight(std::max(size.height(), hint.height()));
  }
  return size;
}

QSize FlowRow::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_)
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  return size;
}

void FlowRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool apply) const {
  constexpr int LINE_GAP = 4;
  int top = rect.y();
  int line_start = 0;
  const int n = count();
  while (line_start < n) {
    // The items of this line: as many as fit, at least one.
    const int left = rect.x() + (line_start > 0 ? std::min(indent_, rect.width() / 2) : 0);
    int x = left, line_end = line_start, height = 0;
    for (; line_end < n; ++line_end) {
      const QLayoutItem* item = items_[line_end];
      if (item->isEmpty()) continue;
      const QSize hint = item->sizeHint();
      const int right = x + hint.width();
      // QRect::right() is x + width - 1, hence the + 1. At width 100 and gap 6, items 40 wide end
      // at 40, 86 and 132, so the third wraps. The x > left test lets an oversized first item
      // stay, without which the outer loop would not advance.
      if (right > rect.right() + 1 && x > left) break;
      x = right + gap_;
      height = std::max(height, hint.height());
    }
    if (apply) {
      x = left;
      for (int i = line_start; i < line_end; ++i) {
        QLayoutItem* item = items_[i];
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // Only an item wider than its line is narrowed here, to end at the right edge.
        const int width = std::min(hint.width(), rect.right() + 1 - x);
        item->setGeometry(QRect(x, top + (height - hint.height()) / 2, width, hint.height()));
        x += width + gap_;
      }
    }
    top += height + (line_end < n ? LINE_GAP : 0);
    line_start = line_end;
  }
  return top - rect.y();
}

}  // namespace plimbar::views
