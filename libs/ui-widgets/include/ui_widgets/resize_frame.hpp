#pragma once
// A frame that gives one child an explicit size, changed by dragging the frame's edges or
// corners. The owner keeps the size: it is told of every step of a drag (`on_resize`) and of its
// end (`on_resize_end`) and passes the size back in with `set_config`. The frame draws nothing.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

namespace ui_widgets {

enum class EdgeHit { None, Start, End };
using EdgePair = std::pair<EdgeHit, EdgeHit>;  // horizontal, vertical

// Which edges of the rectangle (x, y, w, h) the point is within `margin` of; Start wins when
// both edges are that close. A point farther than `margin` outside hits nothing.
EdgePair edge_hit_test(float x, float y, float w, float h, float px, float py, float margin);

struct FrameSize {
  float width = 0;
  float height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The size during a drag: the start size changed by the pointer movement (dx, dy) on the dragged
// edges times `factor`, never below the minimum, never above `max` unless the minimum is larger.
FrameSize resized_size(FrameSize start, EdgePair edges, float dx, float dy, float factor,
                       FrameSize min, std::optional<FrameSize> max);

// The laid-out size: the wanted size between the minimum and what the parent allows (the
// minimum wins over a smaller parent).
FrameSize frame_layout_size(FrameSize wanted, FrameSize min, FrameSize parent_max);

struct ResizeFrameConfig {
  std::function<void(float, float)> on_resize;
  float width = 0;
  float height = 0;
  float min_width = 0;
  float min_height = 0;
  std::function<void(float, float)> on_resize_end;
  float grab_margin = 8;
  float resize_factor = 1;
};

class ResizeFrame : public QWidget {
 public:
  // `content` becomes the frame's one child, laid out to exactly the frame's size.
  ResizeFrame(QWidget* content, ResizeFrameConfig config, QWidget* parent = nullptr);

  void set_config(ResizeFrameConfig config);
  // The largest size the parent allows; none until the first layout.
  void set_max_size(std::optional<FrameSize> max);
  FrameSize frame_size() const;
  QWidget* content() const { return content_; }
  bool dragging() const { return drag_.has_value(); }
  EdgePair hover_edges() const { return hover_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Drag {
    QPointF origin;
    FrameSize start;
    EdgePair edges;
  };
  // Handles a mouse event at `global`; true when the frame consumed it.
  bool handle_mouse(QEvent* event, QPointF global);
  void relayout();
  void watch(QObject* object);
  void update_cursor();

  QPointer<QWidget> content_;
  ResizeFrameConfig config_;
  std::optional<FrameSize> max_size_;
  std::optional<Drag> drag_;
  EdgePair hover_{EdgeHit::None, EdgeHit::None};
};

}  // namespace ui_widgets
