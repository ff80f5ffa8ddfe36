#pragma once
// The viewer's window: long-lived widgets synced from the ViewerApp after every update, Qt
// events turned into messages, and the executor that runs the update's tasks.
#include <memory>
#include <optional>

#include <QWidget>

#include "runtime/executor.hpp"
#include "viewer_app.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace ui_widgets {
class VirtualHex;
class VirtualText;
}  // namespace ui_widgets

namespace plimbar::viewer {

class ImageView;

// Sets the light or dark palette on the application.
void apply_theme(bool dark);

class ViewerWindow : public QWidget {
 public:
  // `executor` none: the window makes the program's thread executor.
  ViewerWindow(ViewerApp app, ViewerCommand first,
               std::shared_ptr<runtime::Executor<ViewerMessage>> executor = nullptr);
  ~ViewerWindow() override;

  void dispatch(ViewerMessage message);
  const ViewerApp& state() const { return app_; }
  bool exit_requested() const { return exit_requested_; }

  // Widgets, for tests.
  ui_widgets::VirtualText* text_view() const { return text_; }
  ui_widgets::VirtualHex* hex_view() const { return hex_; }
  QLabel* counter() const { return counter_; }
  QLineEdit* find_input() const { return find_; }
  ImageView* image_view() const { return image_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build();
  void run(ViewerCommand cmd);
  void sync();

  ViewerApp app_;
  std::shared_ptr<runtime::Executor<ViewerMessage>> executor_;
  bool exit_requested_ = false;

  QLabel* title_ = nullptr;
  QPushButton* image_button_ = nullptr;
  QPushButton* text_button_ = nullptr;
  QPushButton* hex_button_ = nullptr;
  QLabel* status_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QScrollArea* help_ = nullptr;
  QLabel* message_ = nullptr;
  ui_widgets::VirtualText* text_ = nullptr;
  ui_widgets::VirtualHex* hex_ = nullptr;
  ImageView* image_ = nullptr;
  QWidget* find_bar_ = nullptr;
  QLineEdit* find_ = nullptr;
  QCheckBox* unicode_ = nullptr;
  QCheckBox* case_ = nullptr;
  QLabel* counter_ = nullptr;
  QWidget* goto_row_ = nullptr;
  QLineEdit* goto_ = nullptr;
};

}  // namespace plimbar::viewer
