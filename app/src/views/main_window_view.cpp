#include "views/main_window_view.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

#include "i18n/localizer.hpp"
#include "ui_widgets/fonts.hpp"
#include "views/display_text.hpp"
#include "views/view_styles.hpp"

namespace plimbar::views {
namespace {

bool is_text_input(const QObject* o) {
  return qobject_cast<const QLineEdit*>(o) || qobject_cast<const QTextEdit*>(o) ||
         qobject_cast<const QPlainTextEdit*>(o) || qobject_cast<const QAbstractSpinBox*>(o);
}

// Eats every press so that nothing under an open dialog can be clicked.
class DialogLayer : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

}  // namespace

using C = cmd::CommandId;
const std::array<ToolbarEntry, 10> TOOLBAR_START = {{
    {"toolbar-terminal", C::OpenTerminal, true},
    {"toolbar-attributes", C::FileProperties, true},
    {"toolbar-search", C::SearchFor, false},
    {"toolbar-pack", C::PackFiles, false},
    {"toolbar-bookmark-add", C::AddBookmark, false},
    {"toolbar-bookmarks", C::DirectoryHotlist, false},
    {"toolbar-connect", C::NetworkOpenConnection, false},
    {"toolbar-network", C::NetworkBrowse, false},
    {"toolbar-sync", C::SyncDirs, false},
    {"toolbar-settings", C::Configuration, false},
}};

// Ctrl+C or logo+C, without shift and alt (the key of a letter under ctrl is its capital).
bool is_copy_chord(const std::pair<cmd::ChordKey, cmd::Modifiers>& chord) {
  const auto* ch = std::get_if<char32_t>(&chord.first);
  const cmd::Modifiers& m = chord.second;
  return ch != nullptr && (*ch == U'c' || *ch == U'C') && (m.ctrl || m.logo) && !m.shift && !m.alt;
}

std::optional<std::pair<cmd::ChordKey, cmd::Modifiers>> chord_of(const QKeyEvent& event) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  cmd::ToolkitKeyPress press;
  press.modifiers = {(mods & Qt::ShiftModifier) != 0, (mods & Qt::ControlModifier) != 0,
                     (mods & Qt::AltModifier) != 0, (mods & Qt::MetaModifier) != 0};
  press.text = event.text().toStdString();
  press.logical = cmd::ToolkitKeyPress::Logical::Named;  // no chord unless a case below names one
  using N = cmd::NamedKey;
  const int k = event.key();
  switch (k) {
    case Qt::Key_Up:
      press.named = N::Up;
      break;
    case Qt::Key_Down:
      press.named = N::Down;
      break;
    case Qt::Key_Left:
      press.named = N::Left;
      break;
    case Qt::Key_Right:
      press.named = N::Right;
      break;
    case Qt::Key_PageUp:
      press.named = N::PageUp;
      break;
    case Qt::Key_PageDown:
      press.named = N::PageDown;
      break;
    case Qt::Key_Home:
      press.named = N::Home;
      break;
    case Qt::Key_End:
      press.named = N::End;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      press.named = N::Enter;
      break;
    case Qt::Key_Escape:
      press.named = N::Escape;
      break;
    case Qt::Key_Backspace:
      press.named = N::Backspace;
      break;
    case Qt::Key_Delete:
      press.named = N::Delete;
      break;
    case Qt::Key_Tab:
      press.named = N::Tab;
      break;
    case Qt::Key_Backtab:
      press.modifiers.shift = true;
      press.named = N::Tab;
      break;
    case Qt::Key_Insert:
      press.named = N::Insert;
      break;
    case Qt::Key_Space:
      press.named = N::Space;
      break;
    default:
      if (k >= Qt::Key_F1 && k <= Qt::Key_F12) {
        press.named = cmd::FunctionKey{static_cast<std::uint8_t>(k - Qt::Key_F1 + 1)};
      } else if (k > 0 && k < 0x110000) {
        // Codes below the special range are the character of the key itself; with ctrl held
        // the text is a control code, so the chord takes its key from here.
        press.logical = cmd::ToolkitKeyPress::Logical::Character;
        press.character = cmd::utf8_encode(static_cast<char32_t>(k));
      }
      break;  // modifiers, F13 and above and media keys make no chord
  }
  const auto key = cmd::key_from_press(press);
  if (!key) return std::nullopt;
  return {{*key, press.modifiers}};
}

bool active_panel_is_local(const WindowInput& input) {
  const auto& side = input.sides[input.active_side & 1];
  const panel::PanelState* p = side.panel ? side.panel() : nullptr;
  return p && p->vfs && p->vfs->scheme() == "file";
}

MainWindowView::MainWindowView(ViewSink sink, QWidget* parent)
    : QMainWindow(parent), sink_(std::move(sink)) {
  ui_widgets::load_embedded_fonts();
  header_ = new QToolBar(this);
  header_->setObjectName(QStringLiteral("header"));
  header_->setMovable(false);
  header_->setFloatable(false);
  header_->setContextMenuPolicy(Qt::PreventContextMenu);
  addToolBar(Qt::TopToolBarArea, header_);
  auto flat = [this](QPushButton* b) {
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    header_->addWidget(b);
  };
  for (std::size_t i = 0; i < TOOLBAR_START.size(); ++i) {
    start_[i] = new QPushButton(header_);
    flat(start_[i]);
    const cmd::CommandId id = TOOLBAR_START[i].command;
    connect(start_[i], &QPushButton::clicked, this, [this, id] { send(view_msg::Command{id}); });
  }
  auto* spacer = new QWidget(header_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  header_->addWidget(spacer);
  update_ = new QPushButton(header_);
  update_->setFocusPolicy(Qt::NoFocus);
  update_->setStyleSheet(QStringLiteral(
      "QPushButton { background-color: palette(highlight); color: palette(highlighted-text);"
      " padding: 4px 10px; border-radius: 4px; }"));
  update_action_ = header_->addWidget(update_);
  connect(update_, &QPushButton::clicked, this, [this] { send(view_msg::InstallUpdate{}); });
  about_ = new QPushButton(header_);
  flat(about_);
  connect(about_, &QPushButton::clicked, this,
          [this] { send(view_msg::Command{cmd::CommandId::About}); });

  content_ = new MainContentView([this](ViewMessage m) { send(std::move(m)); }, this);
  setCentralWidget(content_);

  dialog_layer_ = new DialogLayer(this);
  dialog_layer_->setObjectName(QStringLiteral("dialogLayer"));
  dialog_layer_->setStyleSheet(
      QStringLiteral("QWidget#dialogLayer { background-color: rgba(0,0,0,90); }"));
  dialog_layer_->setAttribute(Qt::WA_StyledBackground);
  new QVBoxLayout(dialog_layer_);
  dialog_layer_->hide();

  apply_theme_styles();
  qApp->installEventFilter(this);
}

MainWindowView::~MainWindowView() {
  qApp->removeEventFilter(this);
}

void MainWindowView::send(ViewMessage m) {
  if (syncing_ || !sink_) return;
  sink_(std::move(m));
}

void MainWindowView::sync(const WindowInput& input) {
  syncing_ = true;
  const bool local = active_panel_is_local(input);
  for (std::size_t i = 0; i < TOOLBAR_START.size(); ++i) {
    set_shown_text(start_[i], i18n::tr(TOOLBAR_START[i].fluent_id));
    const bool enabled = !TOOLBAR_START[i].needs_local || local;
    if (start_[i]->isEnabled() != enabled) start_[i]->setEnabled(enabled);
  }
  set_shown_text(update_, i18n::tr("toolbar-update-available"));
  if (update_action_->isVisible() != input.update_available) {
    update_action_->setVisible(input.update_available);
  }
  set_shown_text(about_, i18n::tr("toolbar-about"));
  content_->sync(input);
  key_capture_ = input.key_capture;
  if (dialog_layer_->isVisible() != input.dialog_open) {
    dialog_layer_->setGeometry(rect());
    dialog_layer_->setVisible(input.dialog_open);
    if (input.dialog_open) dialog_layer_->raise();
  }
  // The keyboard belongs to the active file list from the start and again once a dialog
  // closes; when the other side becomes active, the focus follows it unless the user is typing
  // into a text input.
  const bool first = !synced_side_;
  const bool dialog_closed = synced_dialog_open_ && !input.dialog_open;
  const bool side_changed = synced_side_ && *synced_side_ != input.active_side;
  synced_side_ = input.active_side;
  synced_dialog_open_ = input.dialog_open;
  if (!input.dialog_open && (first || dialog_closed || (side_changed && !focus_in_text_input())))
    focus_active_list();
  syncing_ = false;
}

void MainWindowView::focus_active_list() {
  if (!synced_side_) return;
  content_->panel(*synced_side_)->file_list()->list()->setFocus(Qt::OtherFocusReason);
}

bool MainWindowView::focus_in_text_input() const {
  const QWidget* f = focusWidget();
  return f && is_text_input(f);
}

void MainWindowView::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
    apply_theme_styles();
}

// The header follows the window's palette like the panels.
void MainWindowView::apply_theme_styles() {
  const QString sheet = header_style_sheet(ThemeRoles::from_palette(palette()));
  if (header_->styleSheet() != sheet) header_->setStyleSheet(sheet);
}

void MainWindowView::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  dialog_layer_->setGeometry(rect());
}

// Keys reach the key map unless a text input takes them. Widgets that are not text inputs
// (the file lists, tab bars, buttons) never see them, so that Tab, Space and Enter do not move
// focus or press buttons behind the key map's back.
bool MainWindowView::eventFilter(QObject* watched, QEvent* event) {
  // A press travels from the focused widget up its parents before its release is delivered.
  if (event->type() == QEvent::KeyRelease) enter_in_input_ = copy_in_input_ = false;
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    // While a chord is captured no control keeps a key, text inputs included.
    if (key_capture_ && w->window() == this) {
      route_key(key);
      return true;
    }
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (is_text_input(w)) {
      enter_in_input_ = enter;
      // The input copies its own selection; the application hears the chord as well, because
      // with an alert or the command output open it copies the whole text (which lands after).
      copy_in_input_ = false;
      if (w->window() == this)
        if (const auto chord = chord_of(*key); chord && is_copy_chord(*chord)) {
          copy_in_input_ = true;
          send(view_msg::Key{chord->first, chord->second, true});
        }
      return false;
    }
    // Enter in a text input was its submission; the event then travels up the parents.
    if (enter && enter_in_input_) {
      key->accept();
      return true;
    }
    // Inside the dialog layer, controls keep their own keys; what they leave reaches
    // keyPressEvent below by propagation.
    if (w->window() == this && w != this && !dialog_layer_->isAncestorOf(w)) {
      return route_key(key);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindowView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && enter_in_input_) {
    event->accept();
    return;
  }
  if (!route_key(event)) QMainWindow::keyPressEvent(event);
}

bool MainWindowView::route_key(QKeyEvent* event) {
  const auto chord = chord_of(*event);
  if (!chord) return false;
  event->accept();
  // An input left it and it travelled up: the application has heard it already.
  if (copy_in_input_ && is_copy_chord(*chord)) return true;
  send(view_msg::Key{chord->first, chord->second});
  return true;
}

}  // namespace plimbar::views
