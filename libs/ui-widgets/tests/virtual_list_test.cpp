/*
 * Drives a virtual list as its owner would: a configuration goes in through set_config, input
 * events follow, and results come back through callbacks, the offset and a count of built rows.
 * Rows are 20 px and the viewport is 200 px high, so a list of n rows that overflows can scroll to
 * n * 20 - 200 at most. An offset changed by a configuration is reported at the next paint, so
 * tests call grab() before reading it from the recorder. The last tests cover the free functions
 * for cell widths and colours.
 */
#include "ui_widgets/virtual_list.hpp"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace ui_widgets {
namespace {

constexpr int ROW = 20;

// The callbacks keep a raw pointer to this object, so it has to outlive the list. The tests
// declare it before Shown, which makes it the later of the two to be destroyed.
struct Recorder {
  std::vector<std::uint64_t> clicks, doubles, rights;
  std::vector<std::pair<float, float>> scrolls;
};

// A null recorder leaves the callbacks unset, for tests that look at the list's state alone.
VirtualListConfig make_config(std::uint64_t rows, Recorder* rec) {
  VirtualListConfig c;
  c.row_count = rows;
  c.row_height = ROW;
  c.row_builder = [](std::uint64_t r) {
    VirtualRow row;
    row.cells.push_back({std::nullopt, QString::number(r), CellWidth::fill(), CellColor::text()});
    return row;
  };
  if (rec) {
    c.on_click = [rec](std::uint64_t r) { rec->clicks.push_back(r); };
    c.on_double_click = [rec](std::uint64_t r) { rec->doubles.push_back(r); };
    c.on_right_click = [rec](std::uint64_t r) { rec->rights.push_back(r); };
    c.on_scroll = [rec](float o, float h) { rec->scrolls.push_back({o, h}); };
  }
  return c;
}

// A list 300 x 200 px (ten rows visible), shown offscreen.
struct Shown {
  VirtualList list;
  explicit Shown(VirtualListConfig c) {
    list.resize(300, 10 * ROW);
    list.set_config(std::move(c));
    list.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
  }
};

TEST(VirtualList, BuildsOnlyTheVisibleRows) {
  Shown s(make_config(100000, nullptr));
  // Showing the window may already have painted rows, so the count is compared with a baseline
  // taken here.
  const auto before = s.list.rows_built();
  s.list.grab();
  // Ten rows fill the viewport exactly at offset 0; the limit leaves room for one more, which
  // would be partly visible at other offsets.
  EXPECT_LE(s.list.rows_built() - before, 11u);
  EXPECT_GE(s.list.rows_built() - before, 10u);
  EXPECT_EQ(s.list.visible_range(), (std::pair<std::uint64_t, std::uint64_t>{0, 10}));
}

TEST(VirtualList, ScrollRequests) {
  struct Case {
    const char* what;
    float start;
    std::uint32_t mode;
    double value;
    float expect;
  };
  // At offset 100 the view spans 100 to 300 and row 7 (140 to 160) lies inside it. Row 3 starts at
  // 60, above a view at 400, so its top becomes the offset. Row 30 ends at 31 * 20 = 620, so the
  // offset that puts it at the bottom is 420. Offsets are clamped to 0 and 100 * 20 - 200 = 1800.
  const Case cases[] = {
      {"visible row stays", 100, ListScrollRequest::MAKE_VISIBLE, 7, 100},
      {"row above goes to the top", 400, ListScrollRequest::MAKE_VISIBLE, 3, 60},
      {"row below goes to the bottom", 0, ListScrollRequest::MAKE_VISIBLE, 30, 31 * ROW - 200},
      {"absolute offset", 0, ListScrollRequest::OFFSET, 555, 555},
      {"offset past the end is clamped", 0, ListScrollRequest::OFFSET, 1e9, 100 * ROW - 200},
      {"negative offset is clamped", 300, ListScrollRequest::OFFSET, -50, 0},
  };
  std::uint64_t token = 1;
  for (const auto& c : cases) {
    Shown s(make_config(100, nullptr));
    auto cfg = make_config(100, nullptr);
    cfg.scroll_request = {ListScrollRequest::OFFSET, c.start, token++};
    s.list.set_config(cfg);
    // This request needs a token different from the one that set the start offset, or the list
    // would take it as already applied.
    cfg.scroll_request = {c.mode, c.value, token++};
    s.list.set_config(cfg);
    EXPECT_FLOAT_EQ(s.list.offset(), c.expect) << c.what;
  }
}

TEST(VirtualList, ATokenIsAppliedOnce) {
  Recorder rec;
  Shown s(make_config(100, &rec));
  auto cfg = make_config(100, &rec);
  cfg.scroll_request = {ListScrollRequest::OFFSET, 300, 42};
  s.list.set_config(cfg);
  ASSERT_FLOAT_EQ(s.list.offset(), 300);
  QWheelEvent up(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, 120), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&s.list, &up);
  // One notch up is 60 px: 300 - 60 = 240.
  ASSERT_FLOAT_EQ(s.list.offset(), 240);
  // An owner may pass its configuration again for unrelated reasons; an old request in it must not
  // undo the user's scrolling.
  s.list.set_config(cfg);  // same token: nothing
  EXPECT_FLOAT_EQ(s.list.offset(), 240);
  cfg.scroll_request.token = 43;
  s.list.set_config(cfg);
  EXPECT_FLOAT_EQ(s.list.offset(), 300);
  s.list.grab();  // the offset a request set is reported at the next paint
  ASSERT_FALSE(rec.scrolls.empty());
  // The second number is the viewport height.
  EXPECT_EQ(rec.scrolls.back(), (std::pair<float, float>{300, 200}));
}

TEST(VirtualList, WheelScrollsOnlyWhenRowsOverflow) {
  struct Case {
    std::uint64_t rows;
    QPoint pixel, angle;
    bool accepted;
    float offset;
  };
  const Case cases[] = {
      {100, {}, {0, -120}, true, 60},        // one line down is 60 px
      {100, {0, -25}, {0, -120}, true, 25},  // a pixel delta wins
      {100, {}, {0, 0}, true, 0},
      {5, {}, {0, -120}, false, 0},  // everything fits
  };
  for (const auto& c : cases) {
    Shown s(make_config(c.rows, nullptr));
    QWheelEvent e(QPointF(50, 50), QPointF(50, 50), c.pixel, c.angle, Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    // Events are created accepted; clearing the flag keeps that initial value from passing as the
    // list's answer.
    e.setAccepted(false);
    QApplication::sendEvent(&s.list, &e);
    EXPECT_EQ(e.isAccepted(), c.accepted) << c.rows;
    EXPECT_FLOAT_EQ(s.list.offset(), c.offset) << c.rows;
  }
}

TEST(VirtualList, ClicksAreReportedByRow) {
  Recorder rec;
  Shown s(make_config(100, &rec));
  QTest::mouseClick(&s.list, Qt::LeftButton, Qt::NoModifier, QPoint(50, 2 * ROW + 5));
  QTest::mouseClick(&s.list, Qt::RightButton, Qt::NoModifier, QPoint(50, 5 * ROW + 5));
  // The scrollbar takes the right 12 px, from x 288 on, so this press is on the bar although row 5
  // runs at the same height.
  QTest::mouseClick(&s.list, Qt::RightButton, Qt::NoModifier, QPoint(295, 5 * ROW + 5));
  // A double click as the platform delivers it: press, release, press, double click, release.
  const QPoint at(50, 4 * ROW + 1);
  QTest::mouseClick(&s.list, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_TRUE(rec.doubles.empty());
  QTest::mousePress(&s.list, Qt::LeftButton, Qt::NoModifier, at);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, s.list.mapToGlobal(at), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&s.list, &dbl);
  EXPECT_TRUE(rec.doubles.empty());  // published on the release
  QTest::mouseRelease(&s.list, Qt::LeftButton, Qt::NoModifier, at);
  // Row 4 appears twice: a double click comes in addition to its two single clicks and does not
  // replace them.
  EXPECT_EQ(rec.clicks, (std::vector<std::uint64_t>{2, 4, 4}));
  EXPECT_EQ(rec.rights, (std::vector<std::uint64_t>{5}));  // not on the scrollbar
  EXPECT_EQ(rec.doubles, (std::vector<std::uint64_t>{4}));
}

TEST(VirtualList, EmptyListPublishesNothing) {
  Recorder rec;
  // The callbacks are connected although there are no rows, so a click reported for a row that
  // does not exist would show up.
  Shown s(make_config(0, &rec));
  const auto built = s.list.rows_built();
  s.list.grab();
  QTest::mouseClick(&s.list, Qt::LeftButton, Qt::NoModifier, QPoint(50, 5));
  EXPECT_EQ(s.list.rows_built(), built);
  EXPECT_FALSE(s.list.has_scrollbar());
  EXPECT_TRUE(rec.clicks.empty());
}

TEST(VirtualList, ScrollbarThumbDrags) {
  Recorder rec;
  Shown s(make_config(1000000, &rec));
  ASSERT_TRUE(s.list.has_scrollbar());
  const auto [top, len] = s.list.thumb();
  EXPECT_FLOAT_EQ(top, 0);
  // In proportion, 200 px of 20,000,000 px of rows would give a thumb of 0.002 px, too small to
  // hit.
  EXPECT_FLOAT_EQ(len, 24);  // never shorter than 24 px
  // A press at y 10 is on the thumb, which spans 0 to 24, so it starts a drag without a jump.
  QTest::mousePress(&s.list, Qt::LeftButton, Qt::NoModifier, QPoint(294, 10));
  QTest::mouseMove(&s.list, QPoint(294, 199));
  // The pointer goes below the widget with the button still held. The thumb has already reached
  // its end, and the offset has to stay at the maximum.
  QMouseEvent move(QEvent::MouseMove, QPointF(294, 250), QPointF(294, 250), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&s.list, &move);
  QTest::mouseRelease(&s.list, Qt::LeftButton, Qt::NoModifier, QPoint(294, 199));
  // The expected value, 19,999,800, is above 2^24, where a float holds even numbers only; being
  // even, it is exact.
  EXPECT_FLOAT_EQ(s.list.offset(), 1000000.0f * ROW - 200);
  EXPECT_TRUE(rec.clicks.empty());
  // A press on the rail below the thumb jumps there.
  QTest::mouseClick(&s.list, Qt::LeftButton, Qt::NoModifier, QPoint(294, 5));
  // A press this close to the top of the track has to land in the first tenth of the rows, below
  // 2,000,000 px.
  EXPECT_LT(s.list.offset(), 1000000.0f * ROW / 10);
}

TEST(VirtualList, FewerRowsClampTheOffsetAndReportIt) {
  Recorder rec;
  Shown s(make_config(100, &rec));
  auto cfg = make_config(100, &rec);
  cfg.scroll_request = {ListScrollRequest::OFFSET, 1000, 7};
  s.list.set_config(cfg);
  cfg.row_count = 20;
  // The request still carries token 7 and is not applied again; what moves the offset is the
  // clamp. 20 rows make 400 px, so 1000 drops to 400 - 200 = 200.
  s.list.set_config(cfg);
  EXPECT_FLOAT_EQ(s.list.offset(), 200);
  s.list.grab();
  EXPECT_EQ(rec.scrolls.back(), (std::pair<float, float>{200, 200}));
}

TEST(VirtualList, CellWidths) {
  auto cell = [](CellWidth w) { return VirtualCell{std::nullopt, "x", w, CellColor::text()}; };
  struct Case {
    std::vector<VirtualCell> cells;
    float width, inset;
    std::vector<float> expect;
  };
  // Fixed cells get their width first and fill cells share the rest equally: with an inset of 10
  // on both sides, (300 - 20) / 2 = 140 each. A fixed cell wider than the row keeps its 400 and
  // leaves the fill cell 0. Without a fill cell the spare width stays unused.
  const Case cases[] = {
      {{cell(CellWidth::fixed(100)), cell(CellWidth::fill())}, 300, 0, {100, 200}},
      {{cell(CellWidth::fill()), cell(CellWidth::fill())}, 300, 10, {140, 140}},
      {{cell(CellWidth::fixed(400)), cell(CellWidth::fill())}, 300, 0, {400, 0}},
      {{cell(CellWidth::fixed(50))}, 300, 0, {50}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_widths(c.cells, c.width, c.inset), c.expect);
}

TEST(VirtualList, DefaultRowStyles) {
  // The arguments are dark theme, cursor row and striped row, in that order. A plain row has no
  // background of its own.
  EXPECT_EQ(default_row_style(true, true, false).background, (Rgba{0.25f, 0.45f, 0.80f, 1.0f}));
  EXPECT_EQ(default_row_style(false, false, true).background, (Rgba{0.92f, 0.92f, 0.94f, 1.0f}));
  EXPECT_FALSE(default_row_style(false, false, false).background.has_value());
  // An amount of 2 would carry each channel past white, so the result is held at the second
  // colour.
  EXPECT_EQ(mix_colors({0, 0, 0, 1}, {1, 1, 1, 1}, 2), (Rgba{1, 1, 1, 1}));
}

}  // namespace
}  // namespace ui_widgets
