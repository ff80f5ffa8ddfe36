// The list and the hex view draw text from glyphs shaped once; these tests paint the same rows
// cell by cell with QPainter::drawText beside them and compare the pixels.
#include "ui_widgets/shaped_text.hpp"

#include <cmath>
#include <filesystem>
#include <functional>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui_widgets/fonts.hpp"
#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_list.hpp"

#include "sparse_mapping.hpp"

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

// The hex view's rows as drawText draws them: the row's text in the text colour, then the
// offset column cleared and drawn again in its own colour.
void paint_hex_with_draw_text(QPainter& p, const VirtualHex& hex, std::string_view bytes) {
  const RowViewColors c = row_view_colors(false);
  p.fillRect(QRectF(0, 0, hex.width(), hex.height()), c.background.to_qcolor());
  p.setFont(monospace_font(TEXT_PX));
  const int digits = hex_offset_digits(bytes.size());
  for (std::uint64_t row = hex.first_row(), i = 0; row < hex.total_rows(); ++row, ++i) {
    const float top = ROW_H * static_cast<float>(i);
    if (top >= static_cast<float>(hex.height())) break;
    const std::uint64_t d = row * 16;
    const std::string text =
        hex_row_text(d, bytes.substr(d, std::min<std::uint64_t>(16, bytes.size() - d)), digits);
    p.setPen(c.text.to_qcolor());
    p.drawText(QRectF(0, top, hex.width(), ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    p.fillRect(QRectF(0, top, (digits + 1) * CELL_W, ROW_H), c.background.to_qcolor());
    p.setPen(QColor::fromRgbF(0.4f, 0.42f, 0.5f, 1));
    p.drawText(QRectF(0, top, (digits + 2) * CELL_W, ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromLatin1(text.data(), digits));
  }
}

// Everything but the scroll bar.
QImage rows_of(QWidget& w) {
  return w.grab(QRect(0, 0, w.width() - static_cast<int>(BAR_W), w.height())).toImage();
}

// Every hex digit, and letters, digits and single unprintable bytes (shown as dots) in the ASCII
// column, with a short last row. The ASCII column avoids the punctuation that drawText joins
// into ligatures ("->", "==", "..", …): there each character now keeps a cell of its own.
std::string hex_sample() {
  std::string out;
  for (int i = 0; i < 40 * 16 + 5; ++i) {
    const int k = i % 64;
    out.push_back(static_cast<char>(k < 26   ? 'A' + k
                                    : k < 52 ? 'a' + k - 26
                                    : k < 62 ? '0' + k - 52
                                    : k < 63 ? 0x80 + i % 128
                                             : 'Q'));
  }
  return out;
}

TEST(ShapedText, HexRowsPaintAsDrawTextPaintsThem) {
  VirtualHex hex;
  hex.set_dark(false);
  hex.resize(700, 400);
  const SharedBytes bytes = make_shared_bytes(hex_sample());
  hex.set_bytes(bytes);
  Reference reference(hex, [&](QPainter& p) { paint_hex_with_draw_text(p, hex, *bytes); });
  EXPECT_EQ(rows_of(hex), rows_of(reference));
  hex.handle_key(Qt::Key_End, {});
  EXPECT_EQ(rows_of(hex), rows_of(reference));
}

// Past 4 GiB the offset column takes 9 digits and every cell moves one to the right.
TEST(ShapedText, HexRowsPastFourGibibytesPaintAsDrawTextPaintsThem) {
  constexpr std::uint64_t SIZE = 5ull << 30;
  constexpr std::uint64_t MARK = (4ull << 30) - 96;
  const auto bytes = sparse_mapping(SIZE, MARK, hex_sample());
  ASSERT_TRUE(bytes);
  VirtualHex hex;
  hex.set_dark(false);
  hex.resize(760, 300);
  hex.set_bytes(*bytes);
  hex.set_scroll_to(MARK + 200);
  Reference reference(hex, [&](QPainter& p) { paint_hex_with_draw_text(p, hex, **bytes); });
  EXPECT_EQ(rows_of(hex), rows_of(reference));
}

}  // namespace
}  // namespace ui_widgets
