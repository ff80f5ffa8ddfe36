#pragma once
// The open dialog on the window's dialog layer: the fixed-size dialogs in the common card, the
// four resizable ones in a host that sizes their frame. Every control sends a dialog message.
#include <QWidget>
#include <map>
#include <string>

#include "app/app_state.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::ui::dialogs {

QWidget* alert_view(QWidget* parent, const app::dlg::Alert& alert, const SendDialog& send);
QWidget* quit_confirm_view(QWidget* parent, const app::dlg::QuitConfirm& quit,
                           const SendDialog& send);

// The element of `dialog`: its view in the card, or the resizable host for the four resizable
// dialogs (read `sizes` for their saved size).
QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog,
                     const std::map<std::string, config::DialogSize>& sizes,
                     const SendDialog& send);

// The resizable kind of `dialog`, if it is one of the four.
std::optional<app::DialogKind> resizable_kind(const app::Dialog& dialog);

}  // namespace plimbar::ui::dialogs
