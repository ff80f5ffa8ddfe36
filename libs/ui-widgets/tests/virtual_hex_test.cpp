/*
 * Checks the hex view from its layout arithmetic up to its painted pixels. The first tests call
 * the free functions for row text, offset width and hit testing; later ones build a widget, give
 * it mouse, key and scroll input, and read back its selection, copied text, first row or grabbed
 * image. Column positions recur throughout: with 8 offset digits byte 0 starts at cell 10 and the
 * ASCII column at cell 60, and a ninth digit moves both by one.
 */
#include "ui_widgets/virtual_hex.hpp"

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "sparse_mapping.hpp"

namespace ui_widgets {
namespace {

// The height is a whole number of rows, so the first-row values expected below follow from the row
// count alone. The light palette is set because the pixel tests compare against light colours.
std::unique_ptr<VirtualHex> make_hex(SharedBytes bytes, int rows = 20) {
  auto w = std::make_unique<VirtualHex>();
  w->resize(640, static_cast<int>(rows * ROW_H));
  w->set_dark(false);
  w->set_bytes(std::move(bytes));
  return w;
}

TEST(HexRowText, Cases) {
  const struct {
    std::uint64_t offset;
    std::string bytes;
    int digits;
    std::string text;
  } cases[] = {
      {0x10, "A", 8, "00000010  41                                                A"},
      {0, std::string("A\0\x7f", 3), 8,
       "00000000  41 00 7f                                          A.."},
      {0x20, "0123456789abcdef", 8,
       "00000020  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef"},
      {0x100000010ull, "A", 9, "100000010  41                                                A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_row_text(c.offset, c.bytes, c.digits), c.text) << c.text;
  // 8 offset digits and 2 spaces, 16 bytes of 3 cells, 1 extra gap before byte 8, 1 more space
  // before the ASCII column and its 16 characters: 10 + 48 + 1 + 1 + 16 = 76.
  EXPECT_EQ(hex_row_text(0, std::string(16, 'a')).size(), 76u);
}

// The width follows the offset of the last row, not the buffer size, which is why exactly 4 GiB
// still fits in 8 digits.
TEST(HexOffsetDigits, WidenFromFourGibibytesOn) {
  constexpr std::uint64_t GIB4 = 1ull << 32;
  EXPECT_EQ(hex_offset_digits(0), 8);
  EXPECT_EQ(hex_offset_digits(GIB4), 8);      // last row starts at ffff fff0
  EXPECT_EQ(hex_offset_digits(GIB4 + 1), 9);  // a row at 1 0000 0000
  EXPECT_EQ(hex_offset_digits(5 * (GIB4 / 4)), 9);
  EXPECT_EQ(hex_offset_digits(~0ull), 16);
}

TEST(HexHitTest, Cases) {
  const QPointF origin(0, 0);
  // The small shift puts the point just inside the cell and row, away from the boundary, where
  // rounding could pick the neighbour.
  const auto at_cell = [](double cell, int row = 0) {
    return QPointF(cell * CELL_W + 0.5, row * ROW_H + 1);
  };
  const struct {
    double cell;
    int row;
    // Empty for a point in the offset column or the gap after it. Byte n starts at cell 10 + 3n,
    // plus one from byte 8 on: byte 7 at 31, byte 8 at 35. Points in a gap belong to the byte
    // before it.
    std::optional<std::uint64_t> byte;
  } cases[] = {
      {0, 0, std::nullopt}, {9.5, 0, std::nullopt},
      {10, 0, 0},           {12.9, 0, 0},
      {31, 0, 7},           {34.2, 0, 7},  // the gap before byte 8
      {35, 0, 8},           {58, 0, 15},
      {59.3, 0, 15},  // the space before ASCII
      {60, 0, 0},           {75, 0, 15},
      {90, 0, 15},          {10, 2, 32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_hit_test(0, 4096, origin, at_cell(c.cell, c.row)), c.byte) << c.cell;
  // Past the end of the buffer: the last byte.
  EXPECT_EQ(hex_hit_test(0, 20, origin, at_cell(40, 3)), 19u);
  // A buffer past 4 GiB has a 9-digit offset column, so everything moves one cell right.
  constexpr std::uint64_t BIG = 5ull << 30;
  EXPECT_EQ(hex_hit_test(0, BIG, origin, at_cell(10.5)), std::nullopt);
  EXPECT_EQ(hex_hit_test(0, BIG, origin, at_cell(11)), 0u);
  EXPECT_EQ(hex_hit_test(0, BIG, origin, at_cell(61)), 0u);
}

TEST(VirtualHex, ScrollRequestAndRows) {
  auto w = make_hex(make_shared_bytes(std::string(64 * 1024, 'x')), 20);
  EXPECT_EQ(w->total_rows(), 4096u);
  w->set_scroll_to(4096);
  // Byte 4096 lies in row 256; the view puts that row half of its 20 rows down, so row 246 comes
  // first.
  EXPECT_EQ(w->first_row(), 246u);
  const auto odd = make_hex(make_shared_bytes(std::string(17, 'x')));
  // 17 bytes need a second row for the one left over.
  EXPECT_EQ(odd->total_rows(), 2u);
}

TEST(VirtualHex, SelectsAndCopiesBytes) {
  auto w = make_hex(make_shared_bytes("xxOKyy"));
  QString copied;
  w->set_on_copy([&](QString s) { copied = std::move(s); });
  w->show();
  const auto at = [](double cell) { return QPoint(static_cast<int>(cell * CELL_W + 1), 5); };
  // Byte 2 starts at cell 10 + 2 * 3 = 16 and byte 3 at 19, so the drag covers the two bytes of
  // "OK". Both ends are part of the selection.
  QTest::mousePress(w.get(), Qt::LeftButton, {}, at(16));
  QTest::mouseMove(w.get(), at(19));
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, at(19));
  ASSERT_TRUE(w->selection().has_value());
  w->handle_key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(copied, QStringLiteral("4f 4b "));
  // A click leaves a one-byte selection; a click in the offset column clears it.
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, at(10));
  EXPECT_EQ(w->selection(), (HexSelection{0, 0}));
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, at(3));
  EXPECT_FALSE(w->selection().has_value());
  w->handle_key(Qt::Key_C, Qt::ControlModifier);
  // With nothing selected the copy is whole row text, with offset and ASCII columns and a line
  // break, instead of bare hex pairs.
  EXPECT_EQ(copied, QString::fromStdString(hex_row_text(0, "xxOKyy") + "\n"));
}

// 8-bit pixels against colours given as fractions.
bool near(QColor a, QColor b) {
  // One step of slack per channel absorbs rounding: 0.98 * 255 is 249.9, which may be stored as
  // 249 or 250.
  return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
         std::abs(a.blue() - b.blue()) <= 1;
}

TEST(VirtualHex, EmptyBufferShowsBackgroundAndTrack) {
  auto w = make_hex(make_shared_bytes(""), 5);
  const QImage img = w->grab().toImage();
  EXPECT_TRUE(near(img.pixelColor(2, 2), QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1)));
  EXPECT_TRUE(near(img.pixelColor(img.width() - 6, 10), QColor::fromRgbF(0.88f, 0.88f, 0.92f, 1)));
}

// A sparse file of 5 GiB mapped whole: the rows past 4 GiB carry 9-digit offsets and the hit
// highlight sits one cell further right than below 4 GiB.
TEST(VirtualHex, SparseFilePastFourGibibytes) {
  constexpr std::uint64_t SIZE = 5ull << 30;
  // A multiple of 16, so "OK" fills the first two byte columns of its row and the cell numbers
  // below hold.
  constexpr std::uint64_t MARK = (4ull << 30) + 0x20;
  const auto bytes = sparse_mapping(SIZE, MARK, "OK");
  ASSERT_TRUE(bytes);
  auto w = make_hex(*bytes, 20);
  // The end of a match is exclusive: MARK to MARK + 2 covers the two bytes of "OK".
  w->set_matches(std::make_shared<std::vector<text_scan::HexMatch>>(
                     std::vector<text_scan::HexMatch>{{MARK, MARK + 2}}),
                 0);
  w->set_scroll_to(MARK);
  EXPECT_EQ(w->first_row(), MARK / 16 - 10);
  QString copied;
  w->set_on_copy([&](QString s) { copied = std::move(s); });
  w->handle_key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(copied.contains(QStringLiteral(
      "100000020  4f 4b 00 00 00 00 00 00  00 00 00 00 00 00 00 00  OK..............")))
      << copied.toStdString();
  const QImage img = w->grab().toImage();
  // The marked row is the eleventh one shown, as ten rows precede it after the scroll.
  const int y = static_cast<int>(ROW_H * 10 + 2);
  const QColor bg = QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1);
  // 9 digits: byte 0 at cell 11; cell 10 is the gap after the offset. Pixels at the top of
  // the row, above the glyphs.
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(10.5 * CELL_W), y), bg));
  // Byte 0 takes cells 11 to 13 and byte 1 cells 14 to 16, each with its trailing space. The
  // highlight therefore still shows at 16.5 and has ended at 17.5, where byte 2 begins.
  EXPECT_FALSE(near(img.pixelColor(static_cast<int>(11.2 * CELL_W), y), bg));
  EXPECT_FALSE(near(img.pixelColor(static_cast<int>(16.5 * CELL_W), y), bg));
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(17.5 * CELL_W), y), bg));
  // End reaches the last row without touching the bytes in between.
  w->handle_key(Qt::Key_End, {});
  // The last row sits at the bottom of the view, so 20 rows are left to show from here.
  EXPECT_EQ(w->first_row(), SIZE / 16 - 20);
  EXPECT_FALSE(w->grab().toImage().isNull());
}

TEST(WheelZoom, MouseWheelStepsZoomAndPixelDeltasReachTheContent) {
  auto* content = new VirtualHex;
  content->set_bytes(make_shared_bytes(std::string(16 * 200, 'x')));
  std::vector<float> zooms;
  WheelZoom zoom(content, [&](float d) { zooms.push_back(d); });
  zoom.resize(640, 180);
  const QPointF pos(50, 50);
  QWheelEvent line(pos, pos, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(content, &line);
  // One wheel notch is an angle delta of 120 and arrives as a zoom step of 1.0.
  EXPECT_EQ(zooms, std::vector<float>{1.0f});
  EXPECT_EQ(content->first_row(), 0u);
  QWheelEvent pixels(pos, pos, QPoint(0, -36), QPoint(0, -36), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
  QApplication::sendEvent(content, &pixels);
  EXPECT_EQ(zooms.size(), 1u);
  // The 36 px are two rows of 18 px. The event also has an angle delta, but the pixel delta
  // decides, so no second zoom is recorded.
  EXPECT_EQ(content->first_row(), 2u);
}

}  // namespace
}  // namespace ui_widgets
