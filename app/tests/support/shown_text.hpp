#pragma once
// What a widget puts on screen of its text, read by the toolkit's own rules rather than from the
// text it was given: a button, check box, radio button, tab or group box takes "&" as the
// marker of a keyboard mnemonic ("&&" shows one "&", "&x" shows "x" underlined, a last "&"
// shows nothing); a label whose text looks like markup shows it as rich text, and a label with
// a buddy takes "&" as a button does.
#include <optional>

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabBar>
#include <QTextDocument>
#include <QWidget>

#include "views/display_text.hpp"

namespace plimbar::testing {

inline QString without_mnemonics(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      ++i;
      if (i == text.size()) break;
    }
    out += text[i];
  }
  return out;
}

inline QString shown_label_text(const QLabel& label) {
  const Qt::TextFormat format = label.textFormat();
  if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(label.text()))) {
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
  }
  return label.buddy() != nullptr ? without_mnemonics(label.text()) : label.text();
}

// The text a widget shows; none for a widget that shows no text of its own (tab bars list
// theirs through shown_tab_texts).
inline std::optional<QString> shown_text(const QWidget* widget) {
  if (const auto* wrapped = dynamic_cast<const views::WrappedText*>(widget)) return wrapped->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
    return without_mnemonics(button->text());
  if (const auto* label = qobject_cast<const QLabel*>(widget)) return shown_label_text(*label);
  if (const auto* group = qobject_cast<const QGroupBox*>(widget))
    return without_mnemonics(group->title());
  return std::nullopt;
}

inline std::vector<QString> shown_tab_texts(const QTabBar& tabs) {
  std::vector<QString> out;
  for (int i = 0; i < tabs.count(); ++i)
    out.push_back(without_mnemonics(tabs.tabText(i)));
  return out;
}

// Every text shown by `root` and the widgets inside it, in creation order.
inline std::vector<QString> shown_texts(const QWidget* root) {
  std::vector<QString> out;
  auto take = [&out](const QWidget* w) {
    if (auto t = shown_text(w)) out.push_back(*t);
    if (const auto* tabs = qobject_cast<const QTabBar*>(w))
      for (auto& t : shown_tab_texts(*tabs))
        out.push_back(t);
  };
  take(root);
  for (const QWidget* w : root->findChildren<QWidget*>())
    take(w);
  return out;
}

}  // namespace plimbar::testing
