// The list draws text from glyphs shaped once; these tests paint the same rows cell by cell
// with QPainter::drawText beside them and compare the pixels.
#include "ui_widgets/shaped_text.hpp"

#include <cmath>
#include <functional>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui_widgets/fonts.hpp"
#include "ui_widgets/virtual_list.hpp"

namespace ui_widgets {
namespace {

// A widget of `like`'s size and font whose paint is `paint`.
class Reference : public QWidget {
 public:
  Reference(const QWidget& like, std::function<void(QPainter&)> paint) : paint_(std::move(paint)) {
    resize(like.size());
    setFont(like.font());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_(p);
  }

 private:
  std::function<void(QPainter&)> paint_;
};

// The visible rows of a light list, each cell set with setFont and drawn with drawText in its
// own clip, then the scrollbar.
void paint_list_with_draw_text(QPainter& p, const VirtualList& list) {
  const VirtualListConfig& c = list.config();
  const float w = static_cast<float>(list.width());
  const float h = static_cast<float>(list.height());
  const QRectF bounds(0, 0, w, h);
  const auto [first, last] = list.visible_range();
  for (std::uint64_t r = first; r < last; ++r) {
    const QRectF row_rect(0, static_cast<double>(r) * c.row_height - list.offset(), w,
                          c.row_height);
    const QRectF row_clip = row_rect.intersected(bounds);
    const RowStyle style =
        default_row_style(false, c.cursor && *c.cursor == r, c.striped && r % 2 == 1);
    const VirtualRow row = c.row_builder(r);
    if (const auto bg = row.background ? row.background : style.background)
      p.fillRect(row_clip, bg->to_qcolor());
    const auto widths = cell_widths(row.cells, w, c.inset_x);
    float x = c.inset_x;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const VirtualCell& cell = row.cells[i];
      if (widths[i] <= 0) continue;
      const QRectF cell_rect(x, row_rect.top(), widths[i], c.row_height);
      x += widths[i];
      if (cell.text.isEmpty()) continue;
      QFont font = cell.font ? *cell.font : c.default_font;
      font.setPixelSize(static_cast<int>(std::lround(c.text_size)));
      font.setBold(cell.bold);
      p.setFont(font);
      const Rgba color = cell.color.kind == CellColor::Kind::Text     ? style.text
                         : cell.color.kind == CellColor::Kind::Accent ? style.accent
                                                                      : cell.color.custom;
      p.setPen(color.to_qcolor());
      p.save();
      p.setClipRect(cell_rect.intersected(row_clip));
      p.drawText(cell_rect,
                 Qt::TextSingleLine | Qt::AlignVCenter |
                     (cell.centered ? Qt::AlignHCenter : Qt::AlignLeft),
                 cell.text);
      p.restore();
    }
  }
  if (list.has_scrollbar()) {
    p.fillRect(QRectF(w - 12, 0, 12, h), QColor::fromRgbF(0.70f, 0.70f, 0.75f, 0.35f));
    const auto [top, len] = list.thumb();
    QPainterPath path;
    path.addRoundedRect(QRectF(w - 10, top, 8, len), 3, 3);
    p.setClipRect(bounds);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(path, QColor::fromRgbF(0.60f, 0.62f, 0.70f, 1.0f));
  }
}

// Rows with a cell of every kind: the monospace font with an icon from its fallback font, bold,
// centred with trailing spaces, too long for its cell, tabs and line breaks, right-to-left
// text, a line separator (which drawText itself lays out), custom colours, row backgrounds and a
// font left to the widget. Every row's texts differ, so a long scroll ages lines out.
VirtualListConfig mixed_rows() {
  VirtualListConfig c;
  c.row_count = 5000;
  c.row_height = 19;
  c.text_size = 13;
  c.inset_x = 4;
  c.striped = true;
  c.cursor = 3;
  c.default_font = QFont();  // nothing set: everything comes from the widget's font
  const QFont mono = monospace_font();
  c.row_builder = [mono](std::uint64_t r) {
    VirtualRow row;
    row.cells.push_back({mono, QStringLiteral(" \uEA7B\u00A0name-%1 -> fi").arg(r),
                         CellWidth::fixed(170), CellColor::text(), r % 3 == 0});
    row.cells.push_back({std::nullopt, QStringLiteral("txt  "), CellWidth::fixed(60),
                         CellColor::accent(), false, true});
    row.cells.push_back({std::nullopt,
                         r % 4 == 0 ? QStringLiteral("a text far too long for this cell %1").arg(r)
                                    : QString::number(r * 37),
                         CellWidth::fixed(70), CellColor::of({0.2f, 0.6f, 0.3f, 1}), false,
                         r % 2 == 0});
    row.cells.push_back({std::nullopt,
                         QStringLiteral("tab\there\r\n\u05E9\u05DC\u05D5\u05DD %1").arg(r),
                         CellWidth::fill(), CellColor::text()});
    row.cells.push_back(
        {std::nullopt,
         r % 7 == 0 ? QStringLiteral("line\u2028break") : QStringLiteral("-rw-r--r--"),
         CellWidth::fixed(80), CellColor::text(), true});
    row.cells.push_back({std::nullopt, QString(), CellWidth::fixed(10), CellColor::text()});
    if (r % 5 == 0) row.background = Rgba{0.9f, 0.2f, 0.2f, 0.4f};
    return row;
  };
  return c;
}

TEST(ShapedText, ListCellsPaintAsDrawTextPaintsThem) {
  VirtualList list;
  list.set_dark(false);
  list.resize(520, 210);
  VirtualListConfig config = mixed_rows();
  list.set_config(config);
  Reference reference(list, [&](QPainter& p) { paint_list_with_draw_text(p, list); });
  std::uint64_t token = 1;
  const auto scroll_to = [&](double offset) {
    config.scroll_request = {ListScrollRequest::OFFSET, offset, token++};
    list.set_config(config);
  };
  // Down through 3000 rows of texts never seen before (more lines than the cache keeps), then
  // back to the top, where every line has to be shaped again, and half a row down.
  for (int step = 0; step <= 300; ++step) {
    scroll_to(step * 10 * 19.0);
    const QImage ours = list.grab().toImage();
    if (step % 50 == 0) {
      EXPECT_EQ(ours, reference.grab().toImage()) << "row " << step * 10;
    }
  }
  for (const double offset : {0.0, 9.5}) {
    scroll_to(offset);
    EXPECT_EQ(list.grab().toImage(), reference.grab().toImage()) << offset;
  }
  // A new widget font reaches the cells that leave their font to it.
  QFont serif(QStringLiteral("DejaVu Serif"));
  serif.setItalic(true);
  list.setFont(serif);
  Reference serif_reference(list, [&](QPainter& p) { paint_list_with_draw_text(p, list); });
  EXPECT_EQ(list.grab().toImage(), serif_reference.grab().toImage());
  EXPECT_NE(list.grab().toImage(), reference.grab().toImage());
}

}  // namespace
}  // namespace ui_widgets
