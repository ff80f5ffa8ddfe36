#include "window/app_window.hpp"

#include <unistd.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "app/app_subscription.hpp"
#include "app/drive_bar.hpp"
#include "app/watch.hpp"
#include "i18n/localizer.hpp"
#include "plugin_host/install.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "single_instance/single_instance.hpp"
#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/settings_dialog_view.hpp"
#include "window/theme.hpp"

namespace plimbar::window {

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

// While the drawer's height is dragged: every pointer move becomes DrawerDragMove with the
// pointer's height on the screen, the left button's release DrawerDragEnd. Installed on the
// application, so it sees the moves wherever the pointer goes.
class DrawerDragFilter : public QObject {
 public:
  explicit DrawerDragFilter(std::function<void(app::AppMessage)> deliver)
      : deliver_(std::move(deliver)) {
    qApp->installEventFilter(this);
  }
  ~DrawerDragFilter() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A pointer event reaches the filter once at the platform window and again for each widget
    // it passes; only the first counts.
    if (!watched->isWindowType()) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::MouseMove) {
      deliver_(app::msg::DrawerDragMove{
          static_cast<float>(static_cast<QMouseEvent*>(event)->globalPosition().y())});
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      deliver_(app::msg::DrawerDragEnd{});
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(app::AppMessage)> deliver_;
};

// While files hover over the window or rows are dragged: every pointer move becomes
// PointerMoved in the main window's coordinates, the left button's release PointerReleased.
// Installed on the application, so it sees the raw moves wherever the pointer goes, also while
// the pressed file list holds the pointer.
class PointerFilter : public QObject {
 public:
  PointerFilter(std::function<void(app::AppMessage)> deliver,
                std::function<QPointF(QPointF)> to_window)
      : deliver_(std::move(deliver)), to_window_(std::move(to_window)) {
    qApp->installEventFilter(this);
  }
  ~PointerFilter() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // As with the drawer: only the platform window's copy of the event counts.
    if (!watched->isWindowType()) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::MouseMove) {
      const QPointF at = to_window_(static_cast<QMouseEvent*>(event)->globalPosition());
      deliver_(app::msg::PointerMoved{static_cast<float>(at.x()), static_cast<float>(at.y())});
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      deliver_(app::msg::PointerReleased{});
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(app::AppMessage)> deliver_;
  std::function<QPointF(QPointF)> to_window_;
};

// The local files a drag carries, each as the bytes of its name on disk; other URLs are left out.
std::vector<std::string> local_files(const QMimeData& data) {
  std::vector<std::string> out;
  for (const QUrl& url : data.urls())
    if (url.isLocalFile()) out.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
  return out;
}

// What a paste reads of the clipboard: the local files of a file list copied in another program,
// one per line, else the plain text; none when the clipboard holds neither.
std::optional<std::string> clipboard_paste_text() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr) return std::nullopt;
  if (data->hasUrls()) {
    std::string lines;
    for (const auto& path : local_files(*data)) {
      // A name with a line break would read as two lines, each perhaps another file.
      if (path.find_first_of("\r\n") != std::string::npos) continue;
      if (!lines.empty()) lines += '\n';
      lines += path;
    }
    if (!lines.empty()) return lines;
  }
  if (!data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

// A watcher running on its own thread, stopped when the window drops the source.
template <class W>
class WatcherSource final : public QObject {
 public:
  std::unique_ptr<W> watcher;
};

// Hands a watcher's notifications to the GUI thread. While one waits to be delivered, further
// ones add nothing: the update step would treat them the same way.
std::function<void()> gui_notifier(std::shared_ptr<QtDispatcher> gui, QPointer<AppWindow> self,
                                   app::AppMessage message) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  return [gui = std::move(gui), self, queued, message = std::move(message)] {
    if (queued->exchange(true)) return;
    gui->post([self, queued, message] {
      queued->store(false);
      if (self) self->deliver(message);
    });
  };
}

// What the update dialog shows of its status: a new key redraws it (progress in tenths of a
// per cent, so that the bar moves without a redraw per byte).
std::string update_status_key(const app::UpdateStatus& status) {
  std::string key = std::to_string(status.index());
  if (const auto* d = std::get_if<app::update_status::Downloading>(&status))
    key += d->progress ? ":" + std::to_string(static_cast<int>(*d->progress * 1000.0f)) : ":-";
  else if (const auto* f = std::get_if<app::update_status::Failed>(&status))
    key += ":" + f->error;
  return key;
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

AppWindow::AppWindow(app::App app, app::AppTask first, const WindowSettings& settings,
                     bool packaged_run)
    : app_(std::move(app)), packaged_run_(packaged_run) {
  gui_ = std::make_shared<QtDispatcher>(this);
  executor_ = std::make_unique<runtime::ThreadExecutor<app::AppMessage>>(
      gui_, [this](app::AppMessage m) { deliver(std::move(m)); }, *app_.blocking_pool);
  window_ = std::make_unique<views::MainWindowView>(
      [this](views::ViewMessage m) { on_view_message(std::move(m)); });
  window_->setWindowTitle(QStringLiteral("Plimbar"));
  window_->setMinimumSize(settings.minimum_size);
  window_->setMaximumSize(settings.maximum_size);
  window_->resize(settings.initial_size.boundedTo(settings.maximum_size));
  window_->installEventFilter(this);
  qApp->installEventFilter(this);
  // Files from other programs may be dropped anywhere on the window.
  window_->setAcceptDrops(true);
  apply_theme(app::theme_from_config(app_.config, desktop_color_scheme));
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
  if (app_.plugins.hosts) app_.plugins.hosts->shutdown_all_plugins();
  if (window_) window_->removeEventFilter(this);
}

void AppWindow::show() {
  window_->show();
  window_->focus_active_list();
}

void AppWindow::deliver(app::AppMessage message) {
  if (closing_) return;
  if (std::holds_alternative<app::msg::RefreshTheme>(message)) {
    apply_theme(app::theme_from_config(app_.config, desktop_color_scheme));
    schedule_sync();
    return;
  }
  executor_->run(app_.update(std::move(message)));
  schedule_sync();
}

void AppWindow::on_view_message(views::ViewMessage message) {
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        namespace vm = views::view_msg;
        if constexpr (std::is_same_v<T, vm::Panel>) {
          deliver(app::msg::Panel{m.side, std::move(m.message)});
        } else if constexpr (std::is_same_v<T, vm::Command>) {
          deliver(app::msg::Command{std::move(m.command)});
        } else if constexpr (std::is_same_v<T, vm::TabActivated>) {
          deliver(app::msg::TabActivated{m.side, m.key});
        } else if constexpr (std::is_same_v<T, vm::TabClosed>) {
          deliver(app::msg::TabCloseRequested{m.side, m.key});
        } else if constexpr (std::is_same_v<T, vm::PaneResized>) {
          deliver(app::msg::PaneResized{0, m.ratio});
        } else if constexpr (std::is_same_v<T, vm::ShellLineChanged>) {
          deliver(app::msg::ShellLineChanged{std::move(m.text)});
        } else if constexpr (std::is_same_v<T, vm::ShellLineSubmitted>) {
          deliver(app::msg::ShellLineSubmit{});
        } else if constexpr (std::is_same_v<T, vm::InstallUpdate>) {
          deliver(app::msg::InstallUpdate{});
        } else if constexpr (std::is_same_v<T, vm::App>) {
          deliver(std::move(m.message));
        } else if constexpr (std::is_same_v<T, vm::Key>) {
          deliver(app::msg::KeyPressed{m.key, m.modifiers, m.captured});
        } else if constexpr (std::is_same_v<T, vm::DrawerDragStarted>) {
          deliver(app::msg::DrawerDragStart{});
        } else if constexpr (std::is_same_v<T, vm::DequeueJob>) {
          deliver(app::msg::DequeueJob{m.id});
        } else if constexpr (std::is_same_v<T, vm::CancelAllJobs>) {
          deliver(app::msg::CancelAllJobs{});
        } else if constexpr (std::is_same_v<T, vm::CancelJob>) {
          deliver(app::msg::CancelJob{m.id});
        }
      },
      message);
}

// Window events: the close request, size changes, focus loss, file drags from other programs and
// the modifier keys.
bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get() ||
      (window_ && watched == static_cast<QObject*>(window_->windowHandle()))) {
    if (file_drag_event(event)) return true;
  }
  if (watched == window_.get()) {
    switch (event->type()) {
      case QEvent::Close:
        if (!closing_) {
          // The application decides whether the window closes.
          event->ignore();
          deliver(app::msg::CloseRequested{});
          return true;
        }
        break;
      case QEvent::Resize: {
        const QSize size = static_cast<QResizeEvent*>(event)->size();
        if (window_->isVisible() && size != static_cast<QResizeEvent*>(event)->oldSize())
          deliver(app::msg::WindowResized{static_cast<float>(size.width()),
                                          static_cast<float>(size.height())});
        break;
      }
      case QEvent::WindowDeactivate:
        last_modifiers_ = {};
        deliver(app::msg::ModifiersChanged{cmd::Modifiers{}});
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
      deliver(app::msg::ModifiersChanged{mods});
    }
  }
  return QObject::eventFilter(watched, event);
}

// Files dragged over the window from another program, taken before any widget inside sees them:
// wherever they are dropped, they are copied to the panel under the pointer.
bool AppWindow::file_drag_event(QEvent* event) {
  auto position = [](const QDropEvent* e) {
    return app::msg::PointerMoved{static_cast<float>(e->position().x()),
                                  static_cast<float>(e->position().y())};
  };
  auto take = [](QDropEvent* e) {
    if (!e->mimeData() || !e->mimeData()->hasUrls() || !(e->possibleActions() & Qt::CopyAction))
      return false;
    e->setDropAction(Qt::CopyAction);
    e->accept();
    return true;
  };
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (!take(e)) return false;
      deliver(app::msg::FileHovered{});
      deliver(position(e));
      return true;
    }
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (!take(e)) return false;
      deliver(position(e));
      return true;
    }
    case QEvent::DragLeave:
      if (!app_.drop.file_hover) return false;
      deliver(app::msg::FileHoverLeft{});
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      if (!take(e)) return false;
      deliver(position(e));
      deliver(app::msg::FilesDropped{local_files(*e->mimeData())});
      return true;
    }
    default:
      return false;
  }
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
  app_.end_turn();
  apply_window_requests();
  if (closing_) return;
  views::WindowInput input;
  input.active_side = app_.active_side;
  for (app::Side side : {app::LEFT, app::RIGHT}) {
    auto& s = input.sides[side];
    s.panel = [this, side]() -> const panel::PanelState* { return &app_.panel(side); };
    for (const auto& e : app_.tab_list(side).bar_entries())
      s.tabs.push_back(views::TabModel{e.key, e.label});
    s.active_tab = app_.tab_list(side).active_index();
    s.drive_bar = app::drive_bar(side, app_.panel(side), app_.drives.list,
                                 app_.drives.action_device, runtime::home_dir_or_root());
  }
  input.split_ratio = app_.split_ratio;
  input.button_bar = app_.config.button_bar;
  input.shell_line = app_.shell_line;
  for (const auto& p : app_.plugins.manifests)
    if (std::find(app_.config.disabled_plugins.begin(), app_.config.disabled_plugins.end(), p.id) ==
        app_.config.disabled_plugins.end())
      input.enabled_plugins.push_back(p);
  input.size_binary_units = app_.config.size_binary_units;
  input.size_decimals = app_.config.size_decimals;
  input.update_available = app_.self_update.available.has_value();
  input.dialog_open = app_.dialogs.current.has_value();
  if (app_.dialogs.current)
    if (const auto* settings = std::get_if<app::dlg::Settings>(&*app_.dialogs.current))
      input.key_capture = settings->state->capturing.has_value();
  if (app_.drop.row_drag.phase != app::RowDragPhase::Idle) {
    views::RowDragInput drag;
    drag.source_side = app_.drop.row_drag.source;
    drag.started = app_.drop.row_drag.dragging;
    if (app_.drop.pointer)
      drag.pointer = window_->content()->mapFrom(
          window_.get(), QPointF(app_.drop.pointer->first, app_.drop.pointer->second));
    input.row_drag = drag;
  }
  if (const app::Job* job = app_.drawer_job()) input.drawer.current = *job;
  for (const auto& job : app_.jobs.pending)
    input.drawer.waiting.push_back({job.id, job.label});
  input.drawer.height = app_.config.queue_panel_height;
  input.drawer.size_binary_units = app_.config.size_binary_units;
  input.drawer.size_decimals = app_.config.size_decimals;
  window_->sync(input);
  sync_dialog();
  sync_subscriptions();
}

// The open dialog, handed to its view on the window's dialog layer.
void AppWindow::sync_dialog() {
  // Rebuilt only when the dialog or its focused button changes, so that typing, a selection
  // or a resize drag in it survives other messages.
  std::string shown;
  if (app_.dialogs.current) {
    shown = std::to_string(app_.dialogs.current->index());
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (requires { d.focus; }) shown += "\n" + std::to_string(int{d.focus});
          if constexpr (std::is_same_v<T, app::dlg::Alert>)
            shown += "\n" + d.title + "\n" + d.body;
          else if constexpr (std::is_same_v<T, app::dlg::QuitConfirm>)
            shown += "\n" + d.job_label;
          else if constexpr (std::is_same_v<T, app::dlg::Conflict>)
            shown += "\n" + d.target + "\n" + std::to_string(d.position);
          else if constexpr (std::is_same_v<T, app::dlg::Connect>)
            // Typing keeps the form; another plugin or the save box redraws it.
            shown += "\n" + std::to_string(d.plugin_index) + "\n" + std::to_string(d.save) + "\n" +
                     std::to_string(d.fields.size());
          else if constexpr (std::is_same_v<T, app::dlg::NetworkShares>)
            shown += "\n" + std::to_string(d.shares.size()) + "\n" + std::to_string(d.selected);
          else if constexpr (std::is_same_v<T, app::dlg::Bookmarks>)
            shown += "\n" + std::to_string(d.bookmarks.size()) + "\n" + std::to_string(d.selected);
          else if constexpr (std::is_same_v<T, app::dlg::Password>)
            shown += "\n" + d.error.value_or("") + "\n" + std::to_string(d.busy) + "\n" +
                     std::to_string(d.show_password);
          else if constexpr (std::is_same_v<T, app::dlg::Attributes>)
            // The grid and the note follow the mode; the octal text is what the user typed.
            shown += "\n" + std::to_string(d.mode) + "\n" + d.message.value_or("");
          else if constexpr (std::is_same_v<T, app::dlg::Settings>)
            shown += "\n" + views::dialogs::settings_view_key(*d.state);
          else if constexpr (std::is_same_v<T, app::dlg::PluginInstall>)
            shown += "\n" + d.source + "\n" + d.sha256 + "\n" + std::to_string(d.acknowledged);
          else if constexpr (std::is_same_v<T, app::dlg::UpdateAvailable>)
            shown += "\n" + update_status_key(d.status);
        },
        *app_.dialogs.current);
  }
  const auto* search =
      app_.dialogs.current ? std::get_if<app::dlg::Search>(&*app_.dialogs.current) : nullptr;
  const bool same_dialog = dialog_widget_ && shown == shown_dialog_;
  // The view follows its record in place where it can (the search dialog's hits, the forms
  // that keep what is typed in them); otherwise it is built anew.
  if (same_dialog && app_.dialogs.current &&
      views::dialogs::update_dialog_view(dialog_widget_, *app_.dialogs.current)) {
    // A resizable dialog's frame follows the size stored by its last drag step.
    if (auto* host = dynamic_cast<views::dialogs::ResizableHost*>(dialog_widget_.data()))
      host->apply_sizes(app_.config.dialog_sizes);
    // A row chosen with the keys takes the keyboard, so that Enter opens it.
    if (search && search->scroll_request.token != search_scroll_token_) focus_search_results();
    if (search) search_scroll_token_ = search->scroll_request.token;
    return;
  }
  const std::string previous = std::exchange(shown_dialog_, shown);
  if (dialog_widget_) {
    dialog_widget_->deleteLater();
    dialog_widget_ = nullptr;
  }
  if (!app_.dialogs.current) return;
  views::dialogs::set_dialog_size_format(
      {app_.config.size_binary_units, app_.config.size_decimals});
  auto* box = views::dialogs::dialog_view(
      window_->dialog_layer(), *app_.dialogs.current, app_.config.dialog_sizes,
      [this](app::DialogMessage message) { deliver(app::msg::Dialog{std::move(message)}); },
      &app_.keymap);
  if (auto* layer = window_->dialog_layer()->layout()) {
    layer->addWidget(box);
    // A card sits in the middle; a resizable dialog's host fills the layer and centres its frame.
    if (!views::dialogs::resizable_kind(*app_.dialogs.current))
      layer->setAlignment(box, Qt::AlignCenter);
  }
  dialog_widget_ = box;
  if (search) search_scroll_token_ = search->scroll_request.token;
  // A finished search with hits hands the keyboard to its list (Enter opens the row, Up and
  // Down move); a new dialog or one still searching gives it to its input.
  if (same_dialog && search && !search->results.empty() &&
      !std::holds_alternative<app::search_status::Running>(search->status)) {
    focus_search_results();
    return;
  }
  // A dialog just opened offers its text selected, so that typing replaces it; a dialog drawn
  // again keeps the text as typed, with the cursor after it.
  const bool opened = shown.substr(0, shown.find('\n')) != previous.substr(0, previous.find('\n'));
  focus_dialog_input(opened);
  // A list dialog drawn again (its selection moved, a row went) keeps its scroll position.
  if (std::holds_alternative<app::dlg::NetworkShares>(*app_.dialogs.current) ||
      std::holds_alternative<app::dlg::Bookmarks>(*app_.dialogs.current)) {
    const int offset = static_cast<int>(app_.dialogs.list_scroll.offset);
    QPointer<QWidget> widget(box);
    QTimer::singleShot(0, this, [widget, offset] {
      if (!widget) return;
      if (auto* list = widget->findChild<QAbstractScrollArea*>(QStringLiteral("dialogList")))
        list->verticalScrollBar()->setValue(offset);
    });
  }
}

void AppWindow::focus_search_results() {
  if (!dialog_widget_) return;
  if (auto* list = dialog_widget_->findChild<QWidget*>(QStringLiteral("search-results")))
    list->setFocus(Qt::OtherFocusReason);
}

// The open dialog's single-line input, when it has one, takes the keyboard.
void AppWindow::focus_dialog_input(bool select_all) {
  if (!dialog_widget_) return;
  if (auto* input = dialog_widget_->findChild<QWidget*>(
          QString::fromLatin1(views::dialogs::DIALOG_INPUT_ID))) {
    input->setFocus(Qt::OtherFocusReason);
    if (auto* line = qobject_cast<QLineEdit*>(input); line && select_all) line->selectAll();
    return;
  }
  // A dialog with several inputs marks its main one.
  for (auto* w : dialog_widget_->findChildren<QWidget*>())
    if (w->property(views::dialogs::DIALOG_INPUT_ID).toBool()) {
      w->setFocus(Qt::OtherFocusReason);
      if (auto* line = qobject_cast<QLineEdit*>(w); line && select_all) line->selectAll();
      return;
    }
}

void AppWindow::apply_window_requests() {
  auto requests = std::move(app_.window_requests);
  app_.window_requests.clear();
  for (auto& r : requests) {
    std::visit(
        [this](auto& req) {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, app::request::Exit>) {
            if (closing_) return;
            closing_ = true;
            runtime::log_info(TARGET, "window closing");
            window_->close();
            QCoreApplication::exit(0);
          } else if constexpr (std::is_same_v<T, app::request::SetClipboard>) {
            QGuiApplication::clipboard()->setText(q(req.text));
          } else if constexpr (std::is_same_v<T, app::request::Raise>) {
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
          } else if constexpr (std::is_same_v<T, app::request::FocusDialogInput>) {
            focus_dialog_input();
          } else if constexpr (std::is_same_v<T, app::request::ScrollDialogList>) {
            if (!dialog_widget_) return;
            if (auto* list =
                    dialog_widget_->findChild<QAbstractScrollArea*>(QStringLiteral("dialogList")))
              list->verticalScrollBar()->setValue(static_cast<int>(req.offset));
          } else if constexpr (std::is_same_v<T, app::request::FocusShellLine>) {
            window_->content()->shell_line()->setFocus();
          } else if constexpr (std::is_same_v<T, app::request::ChoosePluginFile>) {
            choose_plugin_file();
          } else if constexpr (std::is_same_v<T, app::request::ReadClipboard>) {
            // Read here on the GUI thread, delivered as a message of its own.
            gui_->post([self = QPointer<AppWindow>(this), text = clipboard_paste_text()] {
              if (self) self->deliver(app::msg::ClipboardText{text});
            });
          }
        },
        r);
  }
}

void AppWindow::choose_plugin_file() {
  auto* chooser = new QFileDialog(window_.get(), QStringLiteral("Select plugin binary"));
  chooser->setObjectName(QStringLiteral("pluginFileChooser"));
  chooser->setFileMode(QFileDialog::ExistingFile);
  chooser->setAcceptMode(QFileDialog::AcceptOpen);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) {
    const std::string path = file.toStdString();
    // Reading a large file takes a while: the digest is computed off the GUI thread.
    executor_->run(app::AppTask::blocking([path]() -> app::AppMessage {
      auto chosen = plugin_host::probe_executable(path);
      return app::msg::PluginBinaryChosen{chosen.path.string(), std::move(chosen.digest),
                                          chosen.size};
    }));
  });
  connect(chooser, &QFileDialog::rejected, this,
          [this] { deliver(app::msg::Dialog{app::DialogMessage{app::dmsg::Cancel{}}}); });
  chooser->open();
}

void AppWindow::sync_subscriptions() {
  using K = app::Subscription::Kind;
  std::map<std::string, app::Subscription> wanted;
  for (auto& s : app::subscriptions(app_, packaged_run_))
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
      case K::DrawerDrag:
        sources_.emplace(id, std::make_unique<DrawerDragFilter>(
                                 [this](app::AppMessage m) { deliver(std::move(m)); }));
        break;
      case K::WindowEvents:
        // The window's event filter reports these.
        sources_.emplace(id, std::make_unique<QObject>());
        break;
      case K::PointerTracking:
        sources_.emplace(id,
                         std::make_unique<PointerFilter>(
                             [this](app::AppMessage m) { deliver(std::move(m)); },
                             [this](QPointF global) { return window_->mapFromGlobal(global); }));
        break;
      case K::ReapTick:
      case K::UpdateTick: {
        auto timer = std::make_unique<QTimer>();
        const bool reap = s.kind == K::ReapTick;
        timer->setInterval(reap ? std::chrono::milliseconds(app::REAP_INTERVAL)
                                : app::UPDATE_PROGRESS_INTERVAL);
        connect(timer.get(), &QTimer::timeout, this, [this, reap] {
          if (reap)
            deliver(app::msg::ReapTick{});
          else
            deliver(app::msg::UpdateProgressTick{});
        });
        timer->start();
        sources_.emplace(id, std::move(timer));
        break;
      }
      case K::FolderWatch: {
        auto source = std::make_unique<WatcherSource<app::watch::FolderWatcher>>();
        // Each report brings a reload of the folder about, which arms the watch again.
        source->watcher = std::make_unique<app::watch::FolderWatcher>(
            s.folder, gui_notifier(gui_, QPointer<AppWindow>(this), app::msg::FsChanged{s.side}),
            app::watch::AfterReport::PauseUntilListed);
        sources_.emplace(id, std::move(source));
        break;
      }
      case K::DriveWatch: {
        auto source = std::make_unique<WatcherSource<app::watch::DriveWatcher>>();
        source->watcher = std::make_unique<app::watch::DriveWatcher>(
            gui_notifier(gui_, QPointer<AppWindow>(this), app::msg::DrivesChanged{}));
        sources_.emplace(id, std::move(source));
        break;
      }
      case K::InstanceListener: {
        sources_.emplace(id, std::make_unique<QObject>());
        auto gui = gui_;
        QPointer<AppWindow> self(this);
        instance_server_ = std::make_unique<single_instance::InstanceServer>([gui, self] {
          gui->post([self] {
            if (self) self->deliver(app::msg::RaiseWindow{});
          });
          return true;
        });
        break;
      }
    }
  }
}

}  // namespace plimbar::window
