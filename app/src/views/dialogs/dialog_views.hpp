#pragma once
// One view per dialog of the application state, drawn on the window's dialog layer. A view is
// built from its dialog's state and asks for commands through `send` (its buttons); the window
// runner rebuilds it when the dialog changes.
#include <QWidget>
#include <functional>

#include "app/app_state.hpp"
#include "cmd/command.hpp"

namespace plimbar::ui::dialogs {

using SendCommand = std::function<void(cmd::Command)>;

QWidget* alert_view(QWidget* parent, const app::AlertDialog& alert, const SendCommand& send);
QWidget* quit_confirm_view(QWidget* parent, const app::QuitConfirmDialog& quit,
                           const SendCommand& send);

// Hands `dialog` to the view of its kind.
QWidget* dialog_view(QWidget* parent, const app::Dialog& dialog, const SendCommand& send);

}  // namespace plimbar::ui::dialogs
