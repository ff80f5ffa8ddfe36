#pragma once
// The modal frame every dialog is drawn in, and the building blocks the fixed-size dialog views
// share: the card, the single-line input, the confirm/cancel row and the focus-tracking button.
// Every control reports through `SendDialog`; the window wraps it into the application message.
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/dialog.hpp"

class QLineEdit;
class QPushButton;

namespace plimbar::views::dialogs {

using SendDialog = std::function<void(app::DialogMessage)>;

// The widget name shared by every single-line dialog input; the window focuses it when a dialog
// opens.
inline constexpr const char* DIALOG_INPUT_ID = "dialogInput";
inline constexpr int CARD_MAX_WIDTH = 560;

// `body` in a padded card at most 560 wide, in the dialog container style.
QWidget* dialog_card(QWidget* parent, QWidget* body);

// The single-line input: every edit sends TextInput with the whole text, Enter sends Confirm.
QLineEdit* dialog_text_input(QWidget* parent, const std::string& placeholder,
                             const std::string& value, const SendDialog& send);

// A right-aligned row of Cancel (sends Cancel) and the suggested `confirm_label` (sends Confirm).
QWidget* dialog_button_row(QWidget* parent, const std::string& confirm_label,
                           const SendDialog& send);

// A plain button sending `message`, drawn suggested when `focus` equals `index`.
QPushButton* focus_button(QWidget* parent, std::uint8_t focus, const std::string& label,
                          std::uint8_t index, app::DialogMessage message, const SendDialog& send);
// Whether a button was drawn in the suggested style.
bool is_suggested(const QPushButton* button);

// Builds a resizable dialog's body (its content inside the frame).
using ResizableBody = std::function<QWidget*(QWidget* parent)>;

// The host of a resizable dialog: fills the dialog layer, centres a ResizeFrame (12 px around
// it) sized by the dialog size rule from its own size and the saved sizes, and reports drags as
// Resized and ResizeEnd. `apply_sizes` passes the stored size back in after each message.
class ResizableHost : public QWidget {
 public:
  ResizableHost(QWidget* parent, app::DialogKind kind,
                const std::map<std::string, config::DialogSize>& sizes, ResizableBody body,
                SendDialog send);
  void apply_sizes(const std::map<std::string, config::DialogSize>& sizes);
  QWidget* frame() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply();
  app::DialogKind kind_;
  std::map<std::string, config::DialogSize> sizes_;
  SendDialog send_;
  QWidget* frame_ = nullptr;
};

}  // namespace plimbar::views::dialogs
