#pragma once
// The open dialog on the window's dialog layer: the fixed-size dialogs in the common card, the
// four resizable ones in a host that sizes their frame. Every control sends a dialog message.
#include <QWidget>
#include <cstdint>
#include <map>
#include <string>

#include "app/app_state.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::ui::dialogs {

// The element of `dialog`: its view in the card, or the resizable host for the four resizable
// dialogs (read `sizes` for their saved size). The keyboard shortcuts read the live `keymap`.
QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog,
                     const std::map<std::string, config::DialogSize>& sizes, const SendDialog& send,
                     const cmd::Keymap* keymap = nullptr);

// How dialogs that show sizes format them (the configuration's choice), set before each build.
struct DialogSizeFormat {
  bool binary_units = true;
  std::uint8_t decimals = 1;
};
void set_dialog_size_format(DialogSizeFormat format);

// The resizable kind of `dialog`, if it is one of the four.
std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog);

}  // namespace plimbar::ui::dialogs
