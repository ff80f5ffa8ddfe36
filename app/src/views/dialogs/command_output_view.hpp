#pragma once
// The output of a shell-line command: the command line as a heading, what it printed in a
// fixed-height scrolling monospace area, and a Close button.
#include <QWidget>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

inline constexpr int COMMAND_OUTPUT_HEIGHT = 320;

// Controls by object name: "command-output-heading", "command-output-text" (read-only) and
// "button-close", which sends Cancel.
QWidget* command_output_view(QWidget* parent, const app::dlg::CommandOutput& output,
                             const SendDialog& send);

}  // namespace plimbar::views::dialogs
