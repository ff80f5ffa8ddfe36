/*
 * Builds plain Qt widgets and wires their signals to copies of the send callback, so the free
 * functions keep no dialog state of their own. ResizableHost does keep state: the dialog kind, the
 * saved sizes and the frame. Its apply() works out the frame size from these, and runs at the end
 * of construction, on each resize of the host and on each apply_sizes() call. A drag goes out as a
 * message, and a new stored size reaches the frame when apply_sizes() hands it back.
 */
#include "views/dialogs/dialog_frame.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "i18n/localizer.hpp"
#include "ui_widgets/resize_frame.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

const QString CARD_STYLE = QStringLiteral(
    "QWidget#dialogCard { background: palette(window); border: 1px solid palette(mid); "
    "border-radius: 6px; }");
const QString SUGGESTED_STYLE = QStringLiteral(
    "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
    "border-radius: 4px; padding: 4px 12px; }");
const QString STANDARD_STYLE = QStringLiteral("QPushButton { padding: 4px 12px; }");

}  // namespace

// The body is moved under the card whatever parent it was built with, so callers may create it
// under the outer parent first, and deleting the card deletes both. The style rule matches the
// object name, which keeps the border and background off the widgets inside.
QWidget* dialog_card(QWidget* parent, QWidget* body) {
  auto* card = new QWidget(parent);
  card->setObjectName(QStringLiteral("dialogCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(CARD_STYLE);
  card->setMaximumWidth(CARD_MAX_WIDTH);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  body->setParent(card);
  layout->addWidget(body);
  return card;
}

QLineEdit* dialog_text_input(QWidget* parent, const std::string& placeholder,
                             const std::string& value, const SendDialog& send) {
  auto* input = new QLineEdit(qtext(value), parent);
  input->setObjectName(QString::fromLatin1(DIALOG_INPUT_ID));
  input->setPlaceholderText(qtext(placeholder));
  input->setTextMargins(6, 6, 6, 6);
  // textEdited fires for typing but not for setText(), so filling the field from code sends no
  // message back.
  QObject::connect(input, &QLineEdit::textEdited, input,
                   [send](const QString& text) { send(app::dmsg::TextInput{text.toStdString()}); });
  QObject::connect(input, &QLineEdit::returnPressed, input, [send] { send(app::dmsg::Confirm{}); });
  return input;
}

QWidget* dialog_button_row(QWidget* parent, const std::string& confirm_label,
                           const SendDialog& send) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addStretch(1);
  auto* cancel = new QPushButton(control_text(i18n::tr("button-cancel")), row);
  cancel->setStyleSheet(STANDARD_STYLE);
  QObject::connect(cancel, &QPushButton::clicked, row, [send] { send(app::dmsg::Cancel{}); });
  auto* confirm = new QPushButton(control_text(confirm_label), row);
  confirm->setStyleSheet(SUGGESTED_STYLE);
  // is_suggested() reads this property, as the style sheet itself is not a practical thing to
  // query. It has to be set wherever the suggested style is.
  confirm->setProperty("suggested", true);
  QObject::connect(confirm, &QPushButton::clicked, row, [send] { send(app::dmsg::Confirm{}); });
  layout->addWidget(cancel);
  layout->addWidget(confirm);
  return row;
}

// The look is settled once, at build time: with focus 1, the button with index 1 is suggested and
// the one with index 0 is standard. A later change of focus does not reach an existing button. The
// message is captured by value and a copy is sent per click, so repeated clicks send the same
// thing.
QPushButton* focus_button(QWidget* parent, std::uint8_t focus, const std::string& label,
                          std::uint8_t index, app::DialogMessage message, const SendDialog& send) {
  auto* button = new QPushButton(control_text(label), parent);
  const bool suggested = focus == index;
  button->setProperty("suggested", suggested);
  button->setStyleSheet(suggested ? SUGGESTED_STYLE : STANDARD_STYLE);
  button->setFocusPolicy(Qt::NoFocus);  // the dialog's own focus index decides, not Qt's
  QObject::connect(button, &QPushButton::clicked, button, [send, message] { send(message); });
  return button;
}

bool is_suggested(const QPushButton* button) {
  return button->property("suggested").toBool();
}

// The body callback is called once, before the constructor returns, and is not stored. Callers can
// therefore capture pointers that are valid only during construction. The send parameter has been
// moved from by the time this block runs, so use send_ here.
ResizableHost::ResizableHost(QWidget* parent, app::DialogKind kind,
                             const std::map<std::string, config::DialogSize>& sizes,
                             ResizableBody body, SendDialog send)
    : QWidget(parent), kind_(kind), sizes_(sizes), send_(std::move(send)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("dialogCard"));
  content->setAttribute(Qt::WA_StyledBackground);
  content->setStyleSheet(CARD_STYLE);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(16, 16, 16, 16);
  inner->addWidget(body(content));
  frame_ = new ui_widgets::ResizeFrame(content, {}, this);
  frame_->setObjectName(QStringLiteral("dialogResizeFrame"));
  layout->addWidget(frame_, 0, Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The host has not been laid out yet, so this size is provisional; resizeEvent() repeats the
  // step with the real one. It must come after frame_ is set, because apply() dereferences it.
  apply();
}

QWidget* ResizableHost::frame() const {
  return frame_;
}

void ResizableHost::apply_sizes(const std::map<std::string, config::DialogSize>& sizes) {
  sizes_ = sizes;
  apply();
}

void ResizableHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  apply();
}

// The callbacks capture copies of the kind and the send function instead of this, so they do not
// depend on the host's members when a drag reports.
void ResizableHost::apply() {
  const auto size =
      app::dialog_size(kind_, sizes_, static_cast<float>(width()), static_cast<float>(height()));
  const auto kind = kind_;
  auto send = send_;
  static_cast<ui_widgets::ResizeFrame*>(frame_)->set_config(
      {[send, kind](float w, float h) {
         send(app::dmsg::Resized{kind, w, h});
       },
       size.width, size.height, 440, 340,
       [send, kind](float w, float h) {
         send(app::dmsg::ResizeEnd{kind, w, h});
       },
       8, 2});
}

}  // namespace plimbar::views::dialogs
