// The text and hex views scroll their rows the same way: by the wheel and by the vertical bar's
// track and thumb.
#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_text.hpp"

namespace ui_widgets {
namespace {

constexpr int ROWS = 20;     // shown
constexpr int TOTAL = 1000;  // in the buffer

std::string rows_of_bytes(bool lines) {
  if (!lines) return std::string(TOTAL * 16, 'x');
  std::string s;
  for (int i = 0; i < TOTAL; ++i)
    s += "line\n";
  return s;
}

// Sends a wheel event of pixel or step deltas; true when the view took it.
bool wheel(QWidget& w, QPoint pixels, QPoint steps) {
  QWheelEvent e(QPointF(100, 50), QPointF(100, 50), pixels, steps, Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(&w, &e);
  return e.isAccepted();
}

template <typename View, typename First>
void scrolls_rows(bool lines, First first) {
  View w;
  w.resize(640, static_cast<int>(ROWS * ROW_H));
  w.set_dark(false);
  w.set_bytes(make_shared_bytes(rows_of_bytes(lines)));
  w.show();

  // A mouse-wheel step is three rows; pixels count by whole rows, and less than a row is left.
  EXPECT_TRUE(wheel(w, {}, {0, -120}));
  EXPECT_EQ(first(w), 3u);
  EXPECT_TRUE(wheel(w, {0, -40}, {0, -120}));
  EXPECT_EQ(first(w), 5u);
  EXPECT_FALSE(wheel(w, {0, -10}, {0, -120}));
  EXPECT_EQ(first(w), 5u);

  // The thumb is 24 px of the 360 px track. A press on the track below it centres it there
  // and grabs its middle; dragging moves the first row in proportion to the track left free.
  const int bar = w.width() - 6;
  const struct {
    int y;
    std::uint64_t first;
  } drag[] = {{359, TOTAL - ROWS}, {12, 0}, {12 + 168, (TOTAL - ROWS) / 2}, {400, TOTAL - ROWS}};
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(bar, drag[0].y));
  EXPECT_EQ(first(w), drag[0].first);
  for (const auto& d : drag) {
    QTest::mouseMove(&w, QPoint(bar, d.y));
    EXPECT_EQ(first(w), d.first) << d.y;
  }
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(bar, 400));
  QTest::mouseMove(&w, QPoint(bar, 12));
  EXPECT_EQ(first(w), TOTAL - ROWS);  // released: the thumb stays
}

TEST(RowView, TextRowsScrollByWheelAndBar) {
  scrolls_rows<VirtualText>(true, [](const VirtualText& w) { return w.first_line(); });
}

TEST(RowView, HexRowsScrollByWheelAndBar) {
  scrolls_rows<VirtualHex>(false, [](const VirtualHex& w) { return w.first_row(); });
}

}  // namespace
}  // namespace ui_widgets
