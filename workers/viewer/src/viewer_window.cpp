/*
 * Builds the viewer's widgets once and then keeps them in step with the ViewerApp state. A Qt
 * signal, key, resize or close request becomes a ViewerMessage; dispatch hands it to the app's
 * update, run gives the returned task to the executor and carries out the window effects, and sync
 * copies the new state into the widgets. When the window makes its own executor, task results come
 * back through the same dispatch. The widgets must exist before the first command runs, since run
 * and sync use them without null checks.
 */
#include "viewer_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>
#include <vector>

#include <qt_dispatcher/qt_dispatcher.hpp>

#include "image_view.hpp"
#include "shortcuts.hpp"
#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_text.hpp"

namespace plimbar::viewer {

namespace {

// The explicit length carries text with embedded zero bytes through in full; bytes that are not
// valid UTF-8 become replacement characters.
QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The label starts without a parent, so the caller has to put it in a layout or container that
// takes ownership.
QLabel* label(const QString& text, int px) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setPixelSize(px);
  l->setFont(f);
  return l;
}

// Goes over SHORTCUTS twice: first for the section names in order of first appearance, then once
// per section for its rows. The table therefore need not be grouped: rows of sections A, B, A give
// the headings A and B, with both A rows under A.
QWidget* build_help() {
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setSpacing(6);
  col->setContentsMargins(4, 4, 16, 4);
  col->addWidget(label(QStringLiteral("Keyboard shortcuts"), 16));
  col->addWidget(label(QStringLiteral("Press F1 again or Esc to dismiss."), 11));
  std::vector<std::string_view> sections;
  for (const auto& row : SHORTCUTS) {
    if (std::find(sections.begin(), sections.end(), row.section) == sections.end())
      sections.push_back(row.section);
  }
  for (const auto section : sections) {
    col->addWidget(
        label(QString::fromUtf8(section.data(), static_cast<qsizetype>(section.size())), 13));
    for (const auto& row : SHORTCUTS) {
      if (row.section != section) continue;
      auto* line = new QHBoxLayout;
      line->setSpacing(8);
      auto* keys =
          label(QString::fromUtf8(row.keys.data(), static_cast<qsizetype>(row.keys.size())), 12);
      // Each row is a layout of its own, so the fixed key width is what lines up the actions in
      // one column.
      keys->setFixedWidth(220);
      line->addWidget(keys);
      line->addWidget(label(
          QString::fromUtf8(row.action.data(), static_cast<qsizetype>(row.action.size())), 12));
      line->addStretch(1);
      col->addLayout(line);
    }
  }
  // Takes up the spare height, so that a short list stays at the top of the scroll area.
  col->addStretch(1);
  return inner;
}

}  // namespace

// Sets Fusion in both cases because it paints from the palette, which native styles may partly
// ignore. The style goes in before the palette, as the light branch depends on it.
void apply_theme(bool dark) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  if (dark) {
    p.setColor(QPalette::Window, QColor(32, 32, 40));
    p.setColor(QPalette::WindowText, QColor(220, 220, 230));
    p.setColor(QPalette::Base, QColor(22, 22, 30));
    p.setColor(QPalette::AlternateBase, QColor(36, 36, 46));
    p.setColor(QPalette::Text, QColor(220, 220, 230));
    p.setColor(QPalette::Button, QColor(44, 44, 56));
    p.setColor(QPalette::ButtonText, QColor(220, 220, 230));
    p.setColor(QPalette::Highlight, QColor(70, 130, 230));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    p.setColor(QPalette::PlaceholderText, QColor(130, 130, 145));
  } else {
    // Read after setStyle, so this is Fusion's own palette and undoes the colours of an earlier
    // dark theme.
    p = QApplication::style()->standardPalette();
  }
  QApplication::setPalette(p);
}

// With an executor passed in, nothing here connects its results to dispatch: whoever owns it must
// feed the messages back, as the tests' settle does.
ViewerWindow::ViewerWindow(ViewerApp app, ViewerCommand first,
                           std::shared_ptr<runtime::Executor<ViewerMessage>> executor)
    : app_(std::move(app)), executor_(std::move(executor)) {
  if (!executor_) {
    // Both the dispatcher and the callback hold a bare pointer to this window, which is why the
    // destructor lets go of the executor first.
    executor_ = std::make_shared<runtime::ThreadExecutor<ViewerMessage>>(
        std::make_shared<QtDispatcher>(this), [this](ViewerMessage m) { dispatch(std::move(m)); },
        plugin_host::blocking_pool());
  }
  build();
  run(std::move(first));
  // No update has run yet, so the starting state is copied into the widgets by hand.
  sync();
}

// Drops the window's share of the executor while the members and child widgets still exist. Left
// to the implicit destruction, app_ and executor_ would go in reverse order of declaration, after
// exit_requested_ and the widget pointers.
ViewerWindow::~ViewerWindow() {
  executor_.reset();
}

// Creates the widgets and connects their signals, but leaves text, visibility and check marks to
// sync. Ownership passes to this window through the layouts, so the raw pointers kept in members
// stay valid as long as it lives.
void ViewerWindow::build() {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  title_ = label({}, 13);
  header->addWidget(title_);
  header->addStretch(1);
  // A click changes nothing on the button itself; sync marks the active mode once the state has
  // it. Without a focus policy the button leaves the keyboard with the widget that had it.
  const auto mode_button = [&](const char* text, ViewMode mode) {
    auto* b = new QPushButton(QString::fromLatin1(text));
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QPushButton::clicked, this, [this, mode] { dispatch(msg::ToggleHex{mode}); });
    header->addWidget(b);
    return b;
  };
  image_button_ = mode_button("Image", ViewMode::Image);
  text_button_ = mode_button("Text", ViewMode::Text);
  hex_button_ = mode_button("Hex", ViewMode::Hex);
  col->addLayout(header);

  status_ = label({}, 10);
  col->addWidget(status_);

  body_ = new QStackedWidget;
  help_ = new QScrollArea;
  help_->setWidgetResizable(true);
  help_->setWidget(build_help());
  message_ = label({}, 13);
  message_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_ = new ui_widgets::VirtualText;
  // Copied text takes the way through update; the clipboard is written in run, on
  // effect::Clipboard.
  text_->set_on_copy([this](QString s) { dispatch(msg::CopyText{s.toStdString()}); });
  hex_ = new ui_widgets::VirtualHex;
  hex_->set_on_copy([this](QString s) { dispatch(msg::CopyBytes{s.toStdString()}); });
  body_->addWidget(help_);
  body_->addWidget(message_);
  body_->addWidget(text_);
  body_->addWidget(hex_);
  image_ = new ImageView([this](ViewerMessage m) { dispatch(std::move(m)); });
  body_->addWidget(image_);
  col->addWidget(body_, 1);

  find_bar_ = new QWidget;
  auto* find_row = new QHBoxLayout(find_bar_);
  find_row->setContentsMargins(0, 0, 0, 0);
  find_row->setSpacing(4);
  find_ = new QLineEdit;
  QFont f14 = find_->font();
  f14.setPixelSize(14);
  find_->setFont(f14);
  // textEdited reports the user's edits and not setText, so the text that sync writes does not
  // come back as a new query.
  connect(find_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch(msg::QueryChanged{t.toStdString()}); });
  connect(find_, &QLineEdit::returnPressed, this, [this] { dispatch(msg::FindNext{}); });
  find_row->addWidget(find_, 1);
  unicode_ = new QCheckBox(QStringLiteral("Unicode"));
  // While case-sensitive search is on, the click is not sent on, and sync puts the tick back to
  // what the config says.
  connect(unicode_, &QCheckBox::clicked, this, [this](bool on) {
    if (!app_.config.search_case_sensitive) dispatch(msg::SetUnicode{on});
    sync();
  });
  case_ = new QCheckBox(QStringLiteral("Case sensitive"));
  connect(case_, &QCheckBox::clicked, this,
          [this](bool on) { dispatch(msg::SetCaseSensitive{on}); });
  find_row->addWidget(unicode_);
  find_row->addWidget(case_);
  auto* prev = new QPushButton(QStringLiteral("◀"));
  auto* next = new QPushButton(QStringLiteral("▶"));
  prev->setFocusPolicy(Qt::NoFocus);
  next->setFocusPolicy(Qt::NoFocus);
  connect(prev, &QPushButton::clicked, this, [this] { dispatch(msg::FindPrevious{}); });
  connect(next, &QPushButton::clicked, this, [this] { dispatch(msg::FindNext{}); });
  find_row->addWidget(prev);
  find_row->addWidget(next);
  counter_ = label({}, 11);
  find_row->addWidget(counter_);
  col->addWidget(find_bar_);

  goto_row_ = new QWidget;
  auto* goto_layout = new QHBoxLayout(goto_row_);
  goto_layout->setContentsMargins(0, 0, 0, 0);
  goto_layout->setSpacing(4);
  goto_layout->addWidget(label(QStringLiteral("Line:"), 12));
  goto_ = new QLineEdit;
  goto_->setFont(f14);
  goto_->setPlaceholderText(QStringLiteral("line number…"));
  goto_->setFixedWidth(110);
  connect(goto_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dispatch(msg::GoToLineInput{t.toStdString()}); });
  // Submit carries no text: the edits above have already put it into the state.
  connect(goto_, &QLineEdit::returnPressed, this, [this] { dispatch(msg::GoToLineSubmit{}); });
  goto_layout->addWidget(goto_);
  auto* go = new QPushButton(QStringLiteral("Go"));
  connect(go, &QPushButton::clicked, this, [this] { dispatch(msg::GoToLineSubmit{}); });
  auto* close = new QPushButton(QStringLiteral("✕"));
  connect(close, &QPushButton::clicked, this, [this] { dispatch(msg::CloseGoToLine{}); });
  goto_layout->addWidget(go);
  goto_layout->addWidget(close);
  goto_layout->addStretch(1);
  col->addWidget(goto_row_);
}

// Must run on the GUI thread, as it touches widgets. Effects come before sync, so they meet
// widgets that still show the former state; the focus effect waits a turn for that reason.
void ViewerWindow::dispatch(ViewerMessage message) {
  run(app_.update(std::move(message)));
  sync();
}

// Starts the task, then carries out the effects in their order.
void ViewerWindow::run(ViewerCommand cmd) {
  executor_->run(std::move(cmd.task));
  for (auto& e : cmd.effects) {
    std::visit(
        [this](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, effect::SetTheme>) {
            apply_theme(v.dark);
          } else if constexpr (std::is_same_v<T, effect::Clipboard>) {
            QGuiApplication::clipboard()->setText(qs(v.text));
          } else if constexpr (std::is_same_v<T, effect::Focus>) {
            // Any id other than FindInput goes to the go-to-line input. The target is also the
            // timer's context object, so the call is dropped if the widget is deleted first.
            QLineEdit* target = v.id == WidgetId::FindInput ? find_ : goto_;
            // The widget may only become visible in this turn's sync.
            QTimer::singleShot(0, target, [target] {
              target->setFocus(Qt::ShortcutFocusReason);
              // With the old text selected, typing replaces it.
              target->selectAll();
            });
          } else if constexpr (std::is_same_v<T, effect::Exit>) {
            // The flag goes up before close, since closeEvent would otherwise turn this request
            // into another Escape.
            exit_requested_ = true;
            close();
          } else if constexpr (std::is_same_v<T, effect::ScrollImageTo>) {
            image_->scroll_to(v.offset);
          } else if constexpr (std::is_same_v<T, effect::ScrollImageBy>) {
            image_->scroll_by(v.delta);
          }
          // Qt needs no window command.
        },
        e);
  }
}

// Copies one way, from state to widgets, and decides nothing that the state does not already say.
// It runs after every update, so it has to be harmless when nothing has changed.
void ViewerWindow::sync() {
  const ViewerApp& a = app_;
  title_->setText(qs(a.title));
  setWindowTitle(qs(a.title));
  image_button_->setVisible(a.image.has_value());
  text_button_->setVisible(a.text_available);
  const auto style = [&](QPushButton* b, ViewMode m) {
    QFont f = b->font();
    f.setBold(a.mode == m);
    b->setFont(f);
    b->setDefault(a.mode == m);
  };
  style(image_button_, ViewMode::Image);
  style(text_button_, ViewMode::Text);
  style(hex_button_, ViewMode::Hex);
  status_->setVisible(a.status.has_value());
  status_->setText(qs(a.status.value_or(std::string())));

  bool body_has_find = false;
  // The first case that holds picks the page: help covers loading, loading covers a failure, and
  // then the mode decides. body_has_find becomes true just for hex and text, so the find bar is
  // hidden on the other pages.
  if (a.help_shown) {
    body_->setCurrentWidget(help_);
  } else if (a.loading) {
    message_->setText(QStringLiteral("Loading…"));
    body_->setCurrentWidget(message_);
  } else if (a.content.is_failed()) {
    message_->setText(QStringLiteral("Error: ") + qs(*a.content.error));
    body_->setCurrentWidget(message_);
  } else if (a.mode == ViewMode::Hex) {
    // Hex prefers raw_bytes and falls back to the content's bytes; the text view below takes the
    // content's bytes.
    hex_->set_bytes(a.raw_bytes ? a.raw_bytes : a.content.bytes);
    hex_->set_matches(a.search.hex_matches, a.search.current);
    hex_->set_scroll_to(a.hex_scroll_to);
    body_->setCurrentWidget(hex_);
    body_has_find = true;
  } else if (a.mode == ViewMode::Text) {
    text_->set_bytes(a.content.bytes);
    text_->set_matches(a.search.text_matches, a.search.current);
    text_->set_scroll_to(a.text_scroll_to);
    body_->setCurrentWidget(text_);
    body_has_find = true;
  } else {
    body_->setCurrentWidget(image_);
    image_->show_state(a);
  }
  find_bar_->setVisible(body_has_find);
  {
    // Keeps the inputs silent while the state is written into them, so that sync cannot set off
    // another dispatch.
    const QSignalBlocker b1(find_), b2(unicode_), b3(case_), b4(goto_);
    find_->setPlaceholderText(a.mode == ViewMode::Hex
                                  ? QStringLiteral("find hex bytes (e.g. 4f 4b)…")
                                  : QStringLiteral("find…"));
    // Written only on a difference, because setText moves the cursor to the end. Typing x after
    // the a of "abc" makes both sides "axbc", so the cursor stays where it is.
    if (find_->text() != qs(a.search.query)) find_->setText(qs(a.search.query));
    const bool text_mode = a.mode == ViewMode::Text;
    unicode_->setVisible(text_mode);
    case_->setVisible(text_mode);
    unicode_->setChecked(a.config.search_unicode);
    unicode_->setEnabled(!a.config.search_case_sensitive);
    case_->setChecked(a.config.search_case_sensitive);
    counter_->setText(qs(match_counter(a)));
    // The row needs the text page itself, not just text mode: help, loading or an error hides it
    // even when goto_input has a value.
    goto_row_->setVisible(body_has_find && text_mode && a.goto_input.has_value());
    if (a.goto_input && goto_->text() != qs(*a.goto_input)) goto_->setText(qs(*a.goto_input));
  }
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  if (exit_requested_) {
    event->accept();
    return;
  }
  // A close request goes through Escape: it first closes the help, then the go-to-line bar.
  event->ignore();
  dispatch(msg::Escape{});
  // Escape may have led to effect::Exit and set the flag. The event was ignored above, so it has
  // to be accepted again for the window to close.
  if (exit_requested_) event->accept();
}

// Sends the size in device-independent pixels through update, so a drag of the window edge gives a
// full dispatch per resize event.
void ViewerWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  dispatch(msg::WindowResized{{static_cast<float>(width()), static_cast<float>(height())}});
}

// Shortcuts are tried first, so a key that map_key knows does not reach the views.
void ViewerWindow::keyPressEvent(QKeyEvent* key) {
  // Keys come here when the focused widget passes them on: the find input keeps what it types
  // and edits with, the text and hex views keep their scrolling keys.
  if (auto m = map_key(KeyPress{key->key(), key->text(), key->modifiers()})) {
    dispatch(std::move(*m));
    key->accept();
    return;
  }
  // Scrolling keys reach the body whatever has the focus.
  const int k = key->key();
  bool used = false;
  if (body_->currentWidget() == text_)
    used = text_->handle_key(k, key->modifiers());
  else if (body_->currentWidget() == hex_)
    used = hex_->handle_key(k, key->modifiers());
  // With help, a message or the image showing, no view takes the key, and it stays unaccepted.
  key->setAccepted(used);
}

}  // namespace plimbar::viewer
