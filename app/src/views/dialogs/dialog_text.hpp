#pragma once
// Small pieces the fixed-size dialog views share: a text at a pixel size and the three button
// styles.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <string>

namespace plimbar::views::dialogs {

enum class ButtonStyle { Standard, Suggested, Destructive };

// A plain-text label of `text` with its font at `pixel_size`; bold when asked.
QLabel* dialog_text(QWidget* parent, const std::string& text, int pixel_size, bool bold = false);
// A plain button of `text` at `pixel_size` (0 keeps the default) with the given padding and
// style; the style is kept in the "buttonStyle" property ("standard", "suggested",
// "destructive").
QPushButton* dialog_button(QWidget* parent, const std::string& text, int pixel_size,
                           int pad_vertical, int pad_horizontal, ButtonStyle style,
                           bool bold = false);
// A 16-pixel checkbox with 8 pixels between box and label.
QCheckBox* dialog_checkbox(QWidget* parent, const std::string& label, bool checked);

}  // namespace plimbar::views::dialogs
