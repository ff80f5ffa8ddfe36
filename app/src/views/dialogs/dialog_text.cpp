/*
 * Builds labels, buttons and checkboxes with their look already applied, leaving signals for the
 * caller to connect. Each button also carries its style as properties, so other code can tell
 * styles apart without parsing the style sheet.
 */
#include "views/dialogs/dialog_text.hpp"

#include <QCheckBox>
#include <QFont>

#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

QLabel* dialog_text(QWidget* parent, const std::string& text, int pixel_size, bool bold) {
  QLabel* label = plain_label(text, parent);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

QPushButton* dialog_button(QWidget* parent, const std::string& text, int pixel_size,
                           int pad_vertical, int pad_horizontal, ButtonStyle style, bool bold) {
  auto* button = new QPushButton(control_text(text), parent);
  // With no size and no bold the font is left untouched, so the button goes on using its inherited
  // one. A size alone also sets bold to false explicitly.
  if (pixel_size > 0 || bold) {
    QFont font = button->font();
    if (pixel_size > 0) font.setPixelSize(pixel_size);
    font.setBold(bold);
    button->setFont(font);
  }
  // Padding of 4 and 12 gives "padding: 4px 12px;", which then replaces %1 in the chosen sheet.
  const QString padding =
      QStringLiteral("padding: %1px %2px;").arg(pad_vertical).arg(pad_horizontal);
  QString sheet;
  // The Standard case relies on this initial value and sets only the sheet.
  const char* name = "standard";
  switch (style) {
    case ButtonStyle::Suggested:
      name = "suggested";
      sheet = QStringLiteral(
                  "QPushButton { background: palette(highlight); color: palette(highlighted-text); "
                  "border-radius: 4px; %1 }")
                  .arg(padding);
      break;
    case ButtonStyle::Destructive:
      name = "destructive";
      sheet = QStringLiteral(
                  "QPushButton { background: #c0392b; color: white; border-radius: 4px; %1 }")
                  .arg(padding);
      break;
    case ButtonStyle::Standard:
      sheet = QStringLiteral("QPushButton { %1 }").arg(padding);
      break;
  }
  button->setStyleSheet(sheet);
  button->setProperty("buttonStyle", QString::fromLatin1(name));
  // The same property that is_suggested() reads, so that check also works for buttons made here.
  button->setProperty("suggested", style == ButtonStyle::Suggested);
  return button;
}

QCheckBox* dialog_checkbox(QWidget* parent, const std::string& label, bool checked) {
  auto* box = new QCheckBox(control_text(label), parent);
  // Set before the caller can connect anything, so the initial state triggers no handler.
  box->setChecked(checked);
  box->setStyleSheet(QStringLiteral(
      "QCheckBox { spacing: 8px; } QCheckBox::indicator { width: 16px; height: 16px; }"));
  return box;
}

}  // namespace plimbar::views::dialogs
