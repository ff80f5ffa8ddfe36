#pragma once
// Pieces the two list dialogs (synchronize, multi-rename) share: texts at a pixel size, their
// action buttons, whose "suggested" property and look mark the default choice, and their rows
// of choice buttons.
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <string>
#include <string_view>

#include "i18n/localizer.hpp"
#include "views/dialogs/dialog_frame.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs::list_parts {

// The width the lists measure one character of a name with, to shorten names to a column.
inline constexpr float GLYPH_WIDTH = 6.82f;

inline QString q(std::string_view s) {
  return qtext(s);
}

inline QLabel* label(QWidget* parent, const std::string& text, int pixel_size) {
  QLabel* l = plain_label(text, parent);
  QFont f = l->font();
  f.setPixelSize(pixel_size);
  l->setFont(f);
  return l;
}

inline void style_choice(QPushButton* b, bool suggested) {
  b->setProperty("suggested", suggested);
  b->setStyleSheet(suggested ? QStringLiteral("QPushButton { background: palette(highlight); "
                                              "color: palette(highlighted-text); "
                                              "border-radius: 4px; padding: 2px 8px; }")
                             : QStringLiteral("QPushButton { padding: 2px 8px; }"));
}

// A button named by its catalogue `key`, sending `message` wrapped for the dialog (`Wrap` is the
// dialog's message kind, e.g. dmsg::Synchronize).
template <class Wrap, class Message>
QPushButton* action_button(QWidget* parent, const char* key, bool suggested, Message message,
                           const SendDialog& send) {
  auto* b = new QPushButton(control_text(i18n::tr(key)), parent);
  b->setObjectName(QString::fromLatin1(key));
  b->setProperty("suggested", suggested);
  b->setStyleSheet(suggested ? QStringLiteral("QPushButton { background: palette(highlight); "
                                              "color: palette(highlighted-text); "
                                              "border-radius: 4px; padding: 4px 12px; }")
                             : QStringLiteral("QPushButton { padding: 4px 12px; }"));
  QObject::connect(b, &QPushButton::clicked, b, [send, message] { send(Wrap{message}); });
  return b;
}

// One of a row of choice buttons (styled with style_choice): named by its catalogue `key`, in
// 11 px text, never taking the keyboard, sending `message` wrapped for the dialog.
template <class Wrap, class Message>
QPushButton* choice_button(QWidget* parent, const char* key, Message message,
                           const SendDialog& send) {
  auto* b = new QPushButton(control_text(i18n::tr(key)), parent);
  b->setObjectName(QString::fromLatin1(key));
  QFont f = b->font();
  f.setPixelSize(11);
  b->setFont(f);
  b->setFocusPolicy(Qt::NoFocus);
  QObject::connect(b, &QPushButton::clicked, b, [send, message] { send(Wrap{message}); });
  return b;
}

}  // namespace plimbar::views::dialogs::list_parts
