#include "window/app_window.hpp"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QKeyEvent>
#include <QLayout>
#include <QResizeEvent>
#include <QTimer>
#include <algorithm>

#include "app/app_subscription.hpp"
#include "i18n/localizer.hpp"
#include "runtime/logging.hpp"
#include "single_instance/single_instance.hpp"
#include "views/dialogs/dialog_views.hpp"
#include "window/theme.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app";

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

bool is_modifier_key(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
         key == Qt::Key_Meta || key == Qt::Key_Super_L || key == Qt::Key_Super_R ||
         key == Qt::Key_AltGr;
}

cmd::Modifiers modifiers_of(Qt::KeyboardModifiers mods) {
  return cmd::Modifiers{mods.testFlag(Qt::ShiftModifier), mods.testFlag(Qt::ControlModifier),
                        mods.testFlag(Qt::AltModifier), mods.testFlag(Qt::MetaModifier)};
}

}  // namespace

WindowSettings window_settings_for(float width, float height) {
  // A value that is not a number asks for the minimum.
  auto at_least = [](float v, int min) {
    if (!(v >= static_cast<float>(min))) return min;
    return v >= 16777216.0f ? 16777216 : static_cast<int>(v);
  };
  WindowSettings s;
  s.initial_size = QSize(at_least(width, 800), at_least(height, 600));
  return s;
}

AppWindow::AppWindow(App app, AppTask first, const WindowSettings& settings, bool packaged_run)
    : app_(std::move(app)), packaged_run_(packaged_run) {
  gui_ = std::make_shared<QtDispatcher>(this);
  executor_ = std::make_unique<ThreadExecutor<AppMessage>>(
      gui_, [this](AppMessage m) { deliver(std::move(m)); });
  window_ = std::make_unique<ui::MainWindowView>(
      [this](ui::ViewMessage m) { on_view_message(std::move(m)); });
  window_->setWindowTitle(QStringLiteral("Plimbar"));
  window_->setMinimumSize(settings.minimum_size);
  window_->setMaximumSize(settings.maximum_size);
  window_->resize(settings.initial_size.boundedTo(settings.maximum_size));
  window_->installEventFilter(this);
  qApp->installEventFilter(this);
  apply_theme(theme_from_config(app_.config, desktop_color_scheme));
  executor_->run(std::move(first));
  sync();
}

AppWindow::~AppWindow() {
  qApp->removeEventFilter(this);
  sources_.clear();
  instance_server_.reset();
  // Answers still in flight are dropped from here on.
  executor_.reset();
  app_.flush_pending_save();
  if (app_.plugin_hosts) app_.plugin_hosts->shutdown_all_plugins();
  if (window_) window_->removeEventFilter(this);
}

void AppWindow::show() {
  window_->show();
  window_->focus_active_list();
}

void AppWindow::deliver(AppMessage message) {
  if (closing_) return;
  if (std::holds_alternative<msg::RefreshTheme>(message)) {
    apply_theme(theme_from_config(app_.config, desktop_color_scheme));
    schedule_sync();
    return;
  }
  executor_->run(app_.update(std::move(message)));
  schedule_sync();
}

void AppWindow::on_view_message(ui::ViewMessage message) {
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        namespace vm = ui::view_msg;
        if constexpr (std::is_same_v<T, vm::Panel>) {
          deliver(msg::Panel{m.side, std::move(m.message)});
        } else if constexpr (std::is_same_v<T, vm::Command>) {
          deliver(msg::Command{std::move(m.command)});
        } else if constexpr (std::is_same_v<T, vm::TabActivated>) {
          deliver(msg::TabActivated{m.side, m.key});
        } else if constexpr (std::is_same_v<T, vm::TabClosed>) {
          deliver(msg::TabCloseRequested{m.side, m.key});
        } else if constexpr (std::is_same_v<T, vm::PaneResized>) {
          deliver(msg::PaneResized{0, m.ratio});
        } else if constexpr (std::is_same_v<T, vm::ShellLineChanged>) {
          deliver(msg::ShellLineChanged{std::move(m.text)});
        } else if constexpr (std::is_same_v<T, vm::ShellLineSubmitted>) {
          deliver(msg::ShellLineSubmit{});
        } else if constexpr (std::is_same_v<T, vm::InstallUpdate>) {
          deliver(msg::InstallUpdate{});
        } else if constexpr (std::is_same_v<T, vm::Key>) {
          deliver(msg::KeyPressed{m.key, m.modifiers, false});
        }
      },
      message);
}

// Window events: the close request, size changes, focus loss and the modifier keys.
bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get()) {
    switch (event->type()) {
      case QEvent::Close:
        if (!closing_) {
          // The application decides whether the window closes.
          event->ignore();
          deliver(msg::CloseRequested{});
          return true;
        }
        break;
      case QEvent::Resize: {
        const QSize size = static_cast<QResizeEvent*>(event)->size();
        if (window_->isVisible() && size != static_cast<QResizeEvent*>(event)->oldSize())
          deliver(msg::WindowResized{static_cast<float>(size.width()),
                                     static_cast<float>(size.height())});
        break;
      }
      case QEvent::WindowDeactivate:
        last_modifiers_ = {};
        deliver(msg::ModifiersChanged{cmd::Modifiers{}});
        break;
      default:
        break;
    }
  }
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
      is_modifier_key(static_cast<QKeyEvent*>(event)->key())) {
    const auto mods = modifiers_of(static_cast<QKeyEvent*>(event)->modifiers());
    if (mods != last_modifiers_) {
      last_modifiers_ = mods;
      deliver(msg::ModifiersChanged{mods});
    }
  }
  return QObject::eventFilter(watched, event);
}

// One sync per event-loop turn, however many messages arrived in it.
void AppWindow::schedule_sync() {
  if (sync_pending_) return;
  sync_pending_ = true;
  QTimer::singleShot(0, this, [this] {
    sync_pending_ = false;
    sync();
  });
}

void AppWindow::sync() {
  apply_window_requests();
  if (closing_) return;
  ui::WindowInput input;
  input.active_side = app_.active_side;
  for (Side side : {LEFT, RIGHT}) {
    auto& s = input.sides[side];
    s.panel = [this, side]() -> const panel::PanelState* { return &app_.panel(side); };
    for (const auto& e : app_.tab_list(side).bar_entries())
      s.tabs.push_back(ui::TabModel{e.key, e.label});
    s.active_tab = app_.tab_list(side).active_index();
  }
  input.split_ratio = app_.split_ratio;
  input.button_bar = app_.config.button_bar;
  input.shell_line = app_.shell_line;
  for (const auto& p : app_.plugins)
    if (std::find(app_.config.disabled_plugins.begin(), app_.config.disabled_plugins.end(), p.id) ==
        app_.config.disabled_plugins.end())
      input.enabled_plugins.push_back(p);
  input.size_binary_units = app_.config.size_binary_units;
  input.size_decimals = app_.config.size_decimals;
  input.update_available = app_.available_update.has_value();
  input.dialog_open = app_.dialog.has_value();
  window_->sync(input);
  sync_dialog();
  sync_subscriptions();
}

// The open dialog, handed to its view on the window's dialog layer.
void AppWindow::sync_dialog() {
  // Rebuilt only when the dialog changes, so that a selection in it survives other messages.
  std::string shown;
  if (app_.dialog) {
    if (const auto* alert = std::get_if<AlertDialog>(&*app_.dialog))
      shown = "alert\n" + alert->title + "\n" + alert->body;
    else if (const auto* quit = std::get_if<QuitConfirmDialog>(&*app_.dialog))
      shown = "quit\n" + quit->job_label;
  }
  if (dialog_widget_ && shown == shown_dialog_) return;
  shown_dialog_ = shown;
  if (dialog_widget_) {
    dialog_widget_->deleteLater();
    dialog_widget_ = nullptr;
  }
  if (!app_.dialog) return;
  auto* box =
      ui::dialogs::dialog_view(window_->dialog_layer(), *app_.dialog,
                               [this](cmd::Command command) { deliver(msg::Command{command}); });
  if (auto* layer = window_->dialog_layer()->layout()) layer->addWidget(box);
  dialog_widget_ = box;
}

void AppWindow::apply_window_requests() {
  auto requests = std::move(app_.window_requests);
  app_.window_requests.clear();
  for (auto& r : requests) {
    std::visit(
        [this](auto& req) {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, request::Exit>) {
            if (closing_) return;
            closing_ = true;
            log_info(TARGET, "window closing");
            window_->close();
            QCoreApplication::exit(0);
          } else if constexpr (std::is_same_v<T, request::SetClipboard>) {
            QGuiApplication::clipboard()->setText(q(req.text));
          } else if constexpr (std::is_same_v<T, request::Raise>) {
            window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
            window_->show();
            window_->raise();
            window_->activateWindow();
            if (req.attention) {
              QPointer<QWidget> w(window_.get());
              QTimer::singleShot(300, this, [w] {
                if (w) QApplication::alert(w);
              });
            }
          } else if constexpr (std::is_same_v<T, request::FocusShellLine>) {
            window_->content()->shell_line()->setFocus();
          }
        },
        r);
  }
}

void AppWindow::sync_subscriptions() {
  using K = Subscription::Kind;
  std::map<std::string, Subscription> wanted;
  for (auto& s : subscriptions(app_, packaged_run_))
    wanted.emplace(s.identity(), s);
  // Stop what is no longer wanted.
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      it = sources_.erase(it);
    }
  }
  if (!wanted.contains("instance")) instance_server_.reset();
  for (auto& [id, s] : wanted) {
    if (sources_.contains(id)) continue;
    switch (s.kind) {
      case K::WindowEvents:
      case K::PointerTracking:
        // The window's event filter reports these.
        sources_.emplace(id, std::make_unique<QObject>());
        break;
      case K::ReapTick:
      case K::UpdateTick: {
        auto timer = std::make_unique<QTimer>();
        const bool reap = s.kind == K::ReapTick;
        timer->setInterval(reap ? std::chrono::milliseconds(REAP_INTERVAL)
                                : UPDATE_PROGRESS_INTERVAL);
        connect(timer.get(), &QTimer::timeout, this, [this, reap] {
          if (reap)
            deliver(msg::ReapTick{});
          else
            deliver(msg::UpdateProgressTick{});
        });
        timer->start();
        sources_.emplace(id, std::move(timer));
        break;
      }
      case K::FolderWatch: {
        auto watcher = std::make_unique<QFileSystemWatcher>();
        if (!watcher->addPath(q(s.folder)))
          log_warn("plimbar::app::watch", "fs watcher: failed to watch path", {{"path", s.folder}});
        const Side side = s.side;
        connect(watcher.get(), &QFileSystemWatcher::directoryChanged, this,
                [this, side] { deliver(msg::FsChanged{side}); });
        sources_.emplace(id, std::move(watcher));
        break;
      }
      case K::InstanceListener: {
        sources_.emplace(id, std::make_unique<QObject>());
        auto gui = gui_;
        QPointer<AppWindow> self(this);
        instance_server_ = std::make_unique<InstanceServer>([gui, self] {
          gui->post([self] {
            if (self) self->deliver(msg::RaiseWindow{});
          });
          return true;
        });
        break;
      }
    }
  }
}

}  // namespace plimbar::app
