#pragma once
// The running window: holds the application state, feeds it every message on the GUI thread,
// runs the tasks the update step returns, applies the state to the widgets once per event-loop
// turn, and keeps the subscriptions' sources (timers, folder watchers, the single-instance
// listener) in line with the state.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <qt_dispatcher/qt_dispatcher.hpp>
#include "app/app_state.hpp"
#include "runtime/executor.hpp"
#include "views/main_window_view.hpp"

namespace plimbar::single_instance {
class InstanceServer;
}

namespace plimbar::window {

// What start-up hands the runner.
struct WindowSettings {
  QSize initial_size{1100, 720};
  QSize minimum_size{800, 600};
  QSize maximum_size{16384, 16384};
};

// Start-up's window settings from the configured size: at least 800 x 600 to begin with,
// limited to 800 x 600 ... 16384 x 16384.
WindowSettings window_settings_for(float width, float height);

class AppWindow final : public QObject {
 public:
  AppWindow(app::App app, app::AppTask first, const WindowSettings& settings, bool packaged_run);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void show();
  // GUI thread: one message through the update step.
  void deliver(app::AppMessage message);

  const app::App& state() const { return app_; }
  views::MainWindowView* view() const { return window_.get(); }
  // Whether the state asked the program to end.
  bool finished() const { return app_.exit_requested(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_view_message(views::ViewMessage message);
  // A drag of files from another program over the window; true when it was taken.
  bool file_drag_event(QEvent* event);
  void schedule_sync();
  void sync();
  void sync_dialog();
  void focus_dialog_input(bool select_all = false);
  void focus_search_results();
  void apply_window_requests();
  // The chooser of a plugin executable; the chosen file's digest is computed on the pool.
  void choose_plugin_file();
  void sync_subscriptions();

  app::App app_;
  bool packaged_run_;
  std::shared_ptr<QtDispatcher> gui_;
  std::unique_ptr<runtime::ThreadExecutor<app::AppMessage>> executor_;
  std::unique_ptr<views::MainWindowView> window_;
  QPointer<QWidget> dialog_widget_;
  std::string shown_dialog_;
  // The scroll request of the search dialog last shown: a new one came from the keys.
  std::uint64_t search_scroll_token_ = 0;
  bool sync_pending_ = false;
  bool closing_ = false;
  cmd::Modifiers last_modifiers_;
  // Running sources by subscription identity.
  std::map<std::string, std::unique_ptr<QObject>> sources_;
  std::unique_ptr<single_instance::InstanceServer> instance_server_;
};

}  // namespace plimbar::window
