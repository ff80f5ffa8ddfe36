#pragma once
// The image body: the picture (a bitmap, the current frame, or a level with its region layer)
// drawn at the zoom, in a scroll area when larger than the room it gets, with its caption line
// and, where frames are stepped, the "←" and "→" buttons.
#include <functional>

#include <QWidget>

#include "viewer_app.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace plimbar::viewer {

class ImageCanvas;

class ImageView : public QWidget {
 public:
  explicit ImageView(std::function<void(ViewerMessage)> dispatch, QWidget* parent = nullptr);

  // Shows what the state holds; cheap when nothing changed.
  void show_state(const ViewerApp& app);
  void scroll_to(Vec2 offset);
  void scroll_by(Vec2 delta);

  // For tests.
  QWidget* canvas() const;
  QLabel* caption() const { return caption_; }
  QScrollArea* scroll_area() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layout_picture();

  std::function<void(ViewerMessage)> dispatch_;
  const ViewerApp* app_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  ImageCanvas* canvas_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QLabel* caption_ = nullptr;
  QPushButton* prev_ = nullptr;
  QPushButton* next_ = nullptr;
  bool syncing_ = false;
};

}  // namespace plimbar::viewer
