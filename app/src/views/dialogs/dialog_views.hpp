#pragma once
// The open dialog on the window's dialog layer: the fixed-size dialogs in the common card, the
// four resizable ones in a host that sizes their frame. Every control sends a dialog message.
#include <QWidget>
#include <cstdint>
#include <map>
#include <string>

#include "app/app_state.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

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

// Brings `view`, built by dialog_view, up to `dialog` in place; false when it has to be built
// anew (another kind of dialog, or a search whose controls changed). The search dialog follows
// its hits, a body that follows its record (LiveDialogBody: the pack form, synchronize and
// multi-rename) takes the new one keeping what is typed in its inputs, and any other view is
// left as it is.
bool update_dialog_view(QWidget* view, const app::Dialog& dialog);

// The resizable kind of `dialog`, if it is one of the four.
std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog);

}  // namespace plimbar::views::dialogs
