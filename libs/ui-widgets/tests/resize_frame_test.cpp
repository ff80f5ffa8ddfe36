#include "ui_widgets/resize_frame.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

namespace ui_widgets {
namespace {

using E = EdgeHit;

TEST(ResizeFrameEdges, HitTestTable) {
  struct Case {
    float px, py;
    EdgePair want;
  };
  // Rectangle (100, 100, 200, 150), margin 8.
  const Case cases[] = {
      {100, 150, {E::Start, E::None}},  // on the left border
      {93, 150, {E::Start, E::None}},   // just outside, within the margin
      {91, 150, {E::None, E::None}},    // beyond the margin
      {305, 150, {E::End, E::None}},    // right edge from outside
      {200, 100, {E::None, E::Start}},  // top
      {200, 256, {E::None, E::End}},    // bottom, outside
      {300, 250, {E::End, E::End}},     // bottom-right corner
      {100, 250, {E::Start, E::End}},   // bottom-left corner
      {200, 175, {E::None, E::None}},   // middle
      {400, 400, {E::None, E::None}},   // far outside
  };
  for (const auto& c : cases)
    EXPECT_EQ(edge_hit_test(100, 100, 200, 150, c.px, c.py, 8), c.want) << c.px << "," << c.py;
  // A frame narrower than twice the margin: a press on its left border is a left-edge grab.
  EXPECT_EQ(edge_hit_test(0, 0, 10, 100, 0, 50, 8).first, E::Start);
  EXPECT_EQ(edge_hit_test(0, 0, 10, 100, 6, 50, 8).first, E::Start);
}

TEST(ResizeFrameEdges, ResizedSizeTable) {
  const FrameSize start{500, 400};
  const FrameSize min{440, 340};
  struct Case {
    EdgePair edges;
    float dx, dy;
    FrameSize want;
  };
  const Case cases[] = {
      {{E::End, E::None}, 10, 0, {520, 400}},     // right edge +10 -> +20
      {{E::Start, E::None}, -10, 0, {520, 400}},  // left edge -10 -> +20
      {{E::End, E::End}, 10, 5, {520, 410}},      // corner: both
      {{E::End, E::None}, 10, 50, {520, 400}},    // an edge changes one axis only
      {{E::End, E::None}, -100, 0, {440, 400}},   // never below the minimum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resized_size(start, c.edges, c.dx, c.dy, 2, min, std::nullopt), c.want);
  }
  EXPECT_EQ(resized_size(start, {E::End, E::None}, 100, 0, 2, min, FrameSize{600, 600}).width, 600);
  EXPECT_EQ(frame_layout_size({800, 600}, min, {400, 300}), (FrameSize{440, 340}));
  EXPECT_EQ(frame_layout_size({800, 600}, min, {1000, 500}), (FrameSize{800, 500}));
}

// A frame of 500 x 400 centred in a 1000 x 800 host with 12 px padding, its size kept by the
// test as an owner would.
struct Rig {
  QWidget host;
  ResizeFrame* frame = nullptr;
  std::vector<FrameSize> resizes;
  std::vector<FrameSize> ends;
  FrameSize size{500, 400};

  Rig() {
    host.resize(1000, 800);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(12, 12, 12, 12);
    frame = new ResizeFrame(new QLabel("body"), config(), &host);
    layout->addWidget(frame, 0, Qt::AlignCenter);
    host.show();
    QApplication::processEvents();
  }
  ResizeFrameConfig config() {
    return {[this](float w, float h) {
              resizes.push_back({w, h});
              size = {w, h};
              frame->set_config(config());
            },
            size.width,
            size.height,
            440,
            340,
            [this](float w, float h) {
              ends.push_back({w, h});
            },
            8,
            2};
  }
  QPoint in_host(int x, int y) const { return frame->mapTo(&host, QPoint(x, y)); }
};

TEST(ResizeFrameDrag, RightEdgeGrowsTwiceTheMovement) {
  Rig r;
  ASSERT_EQ(r.frame->size(), QSize(500, 400));
  QWidget* content = r.frame->content();
  QTest::mousePress(content, Qt::LeftButton, {}, QPoint(498, 200));
  EXPECT_TRUE(r.frame->dragging());
  QMouseEvent move(QEvent::MouseMove, QPointF(508, 200), content->mapToGlobal(QPointF(508, 200)),
                   Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(content, &move);
  ASSERT_FALSE(r.resizes.empty());
  EXPECT_EQ(r.resizes.back(), (FrameSize{520, 400}));
  QTest::mouseRelease(content, Qt::LeftButton, {}, QPoint(508, 200));
  ASSERT_EQ(r.ends.size(), 1u);
  EXPECT_EQ(r.ends.front(), (FrameSize{520, 400}));
  EXPECT_FALSE(r.frame->dragging());
}

TEST(ResizeFrameDrag, CornerChangesBothAndOutsideMovesKeepResizing) {
  Rig r;
  QWidget* content = r.frame->content();
  QTest::mousePress(content, Qt::LeftButton, {}, QPoint(499, 399));
  // The pointer leaves the frame far to the bottom right; the drag goes on.
  QMouseEvent move(QEvent::MouseMove, QPointF(0, 0), content->mapToGlobal(QPointF(529, 419)),
                   Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(content, &move);
  ASSERT_FALSE(r.resizes.empty());
  EXPECT_EQ(r.resizes.back(), (FrameSize{560, 440}));
  QTest::mouseRelease(content, Qt::LeftButton, {}, QPoint(0, 0));
  EXPECT_EQ(r.ends.size(), 1u);
}

TEST(ResizeFrameDrag, ReleaseWithoutDragAndPressInsideGoToContent) {
  Rig r;
  QWidget* content = r.frame->content();
  QTest::mouseRelease(content, Qt::LeftButton, {}, QPoint(250, 200));
  EXPECT_TRUE(r.ends.empty());
  QTest::mousePress(content, Qt::LeftButton, {}, QPoint(250, 200));
  EXPECT_FALSE(r.frame->dragging());
  QTest::mouseRelease(content, Qt::LeftButton, {}, QPoint(250, 200));
  EXPECT_TRUE(r.ends.empty());
}

TEST(ResizeFrameDrag, GrabJustOutsideTheFrame) {
  Rig r;
  // 5 px left of the frame, on the host: within the grab margin.
  const QPoint p = r.in_host(-5, 200);
  QTest::mousePress(&r.host, Qt::LeftButton, {}, p);
  EXPECT_TRUE(r.frame->dragging());
  QTest::mouseRelease(&r.host, Qt::LeftButton, {}, p);
  EXPECT_EQ(r.ends.size(), 1u);
}

TEST(ResizeFrameLayout, MinimumBeatsASmallParent) {
  QWidget host;
  host.resize(300, 200);
  auto* layout = new QVBoxLayout(&host);
  layout->setSizeConstraint(QLayout::SetNoConstraint);  // the window stays as small as it is
  auto* frame = new ResizeFrame(new QLabel("x"), {{}, 800, 600, 440, 340, {}, 8, 2}, &host);
  layout->addWidget(frame);
  host.show();
  QApplication::processEvents();
  EXPECT_EQ(frame->size(), QSize(440, 340));
}

}  // namespace
}  // namespace ui_widgets
