#pragma once
// The small dialogs that inform or ask one question: the quit question while a job runs, the
// editor set-up for a file type without an editor, the about box and the alert.
#include <QWidget>
#include <string>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

QWidget* quit_confirm_view(QWidget* parent, const app::dlg::QuitConfirm& quit,
                           const SendDialog& send);
QWidget* editor_setup_view(QWidget* parent, const app::dlg::EditorSetup& setup,
                           const SendDialog& send);
QWidget* about_view(QWidget* parent, const SendDialog& send);
QWidget* alert_view(QWidget* parent, const app::dlg::Alert& alert, const SendDialog& send);

// The about box's title: the product name and the program version ("Plimbar 1.2.0").
std::string about_title(const std::string& version);
// The licence notices of the components the program is built from (a resource of the build).
const QString& licence_notices();

}  // namespace plimbar::views::dialogs
