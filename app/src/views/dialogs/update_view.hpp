#pragma once
// The update dialog: the offered version, its release notes and the download's status, with the
// buttons each status allows.
#include <QWidget>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

// Widget names of the controls, for the window's focus rules and the tests.
inline constexpr const char* UPDATE_NOTES_ID = "updateNotes";
inline constexpr const char* UPDATE_PROGRESS_ID = "updateProgress";

// Buttons send Update with 0 (Download, Retry), 1 (Restart now) or 2 (Later, Close).
QWidget* update_view(QWidget* parent, const app::dlg::UpdateAvailable& update,
                     const SendDialog& send);

}  // namespace plimbar::views::dialogs
