#pragma once
// Texts as the widgets show them. The catalogue and the state hold the very characters the user
// is to read; the toolkit would change some on the way: buttons, check boxes, radio buttons and
// tab titles take "&" as the marker of a keyboard mnemonic (so "Save & Open" would show as
// "Save  Open" with an underline), and a label reads a text that looks like markup ("<b>x")
// as rich text. Every view hands its texts to these few functions, so that what is shown is
// the text as it stands.
#include <string_view>

#include <QLabel>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QTabBar;

namespace plimbar::views {

// UTF-8 as the toolkit's string, unchanged: for inputs, placeholders, tool tips, plain text
// areas and text a widget paints itself.
QString qtext(std::string_view text);

// The text to give a control that reads "&" as a mnemonic marker (buttons, check boxes, radio
// buttons, tab titles) so that it shows `text` exactly: every "&" doubled.
QString control_text(std::string_view text);

// A label showing `text` as plain text, never as markup.
QLabel* plain_label(std::string_view text, QWidget* parent);

// Sets what a control or a label shows, only when it changes (an unchanged text keeps the
// widget from laying itself out again).
void set_shown_text(QAbstractButton* control, std::string_view text);
void set_shown_text(QLabel* label, std::string_view text);
void set_shown_tab_text(QTabBar* tabs, int index, std::string_view text);

// A text that wraps inside the width it is given, at word boundaries where it can and between
// any two characters where a word is longer than a line (a path, a long file name), so that no
// part of it is cut off. Its preferred width is the text on one line; its height follows the
// width. The text colour is the palette's window text.
class WrappedText : public QWidget {
 public:
  WrappedText(std::string_view text, QWidget* parent);
  const QString& text() const { return text_; }
  void set_text(std::string_view text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString text_;
  // The height the text takes at a width, kept for the width asked last.
  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
};

}  // namespace plimbar::views
