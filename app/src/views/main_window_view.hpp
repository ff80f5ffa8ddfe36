#pragma once
// The main window: the header toolbar, the main content, and the dialog layer that covers the
// whole window while a dialog is open. Key presses that no text input takes are reported as
// `view_msg::Key` for the key map and the dialog keys.
#include <array>
#include <optional>

#include <QMainWindow>
#include <QPushButton>
#include <QToolBar>

#include "cmd/key_chord.hpp"
#include "views/main_content_view.hpp"

class QKeyEvent;

namespace plimbar::views {

struct ToolbarEntry {
  const char* fluent_id;
  cmd::CommandId command;
  bool needs_local;  // enabled only while the active panel shows the local file system
};
extern const std::array<ToolbarEntry, 10> TOOLBAR_START;

// The chord of a key press: a named key, a function key or a character; none for a bare
// modifier or a key the program has no name for.
std::optional<std::pair<cmd::ChordKey, cmd::Modifiers>> chord_of(const QKeyEvent& event);

// Whether the active side's panel lists the local file system.
bool active_panel_is_local(const WindowInput& input);

class MainWindowView : public QMainWindow {
 public:
  explicit MainWindowView(ViewSink sink, QWidget* parent = nullptr);
  ~MainWindowView() override;

  // Applies the state to the window; idempotent, sends nothing.
  void sync(const WindowInput& input);

  MainContentView* content() const { return content_; }
  QToolBar* header() const { return header_; }
  QPushButton* toolbar_button(std::size_t i) const { return start_[i]; }
  QPushButton* update_button() const { return update_; }
  QPushButton* about_button() const { return about_; }
  // Covers the whole window, toolbar included, while a dialog is open; the dialog views put
  // their widget into its layout.
  QWidget* dialog_layer() const { return dialog_layer_; }
  // Gives the keyboard focus to the active side's file list.
  void focus_active_list();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void apply_theme_styles();
  // Whether the keyboard focus is on a text input of this window.
  bool focus_in_text_input() const;
  void send(ViewMessage m);
  bool route_key(QKeyEvent* event);

  ViewSink sink_;
  QToolBar* header_;
  std::array<QPushButton*, 10> start_{};
  QPushButton* update_;
  QAction* update_action_;
  QPushButton* about_;
  MainContentView* content_;
  QWidget* dialog_layer_;
  // An Enter pressed in a text input whose press is still travelling up (until its release).
  bool enter_in_input_ = false;
  // A copy chord pressed in a text input and already passed on as captured (until its release).
  bool copy_in_input_ = false;
  bool syncing_ = false;
  // What the last sync showed, to move the focus when the active side or the dialog changes.
  std::optional<std::uint8_t> synced_side_;
  bool synced_dialog_open_ = false;
  bool key_capture_ = false;
};

}  // namespace plimbar::views
