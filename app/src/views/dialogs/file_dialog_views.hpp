#pragma once
// The dialogs that ask about a file operation before it runs (new folder, rename, a taken rename
// target, delete, copy or move, an existing transfer target) and the attributes form. Each
// returns its body in the common card; every control sends a dialog message.
#include <QWidget>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

QWidget* mkdir_view(QWidget* parent, const app::dlg::Mkdir& mkdir, const SendDialog& send);
QWidget* rename_view(QWidget* parent, const app::dlg::Rename& rename, const SendDialog& send);
QWidget* rename_conflict_view(QWidget* parent, const app::dlg::RenameConflict& conflict,
                              const SendDialog& send);
QWidget* delete_view(QWidget* parent, const app::dlg::Delete& del, const SendDialog& send);
QWidget* copy_move_view(QWidget* parent, const app::dlg::CopyMove& copy, const SendDialog& send);
QWidget* conflict_view(QWidget* parent, const app::dlg::Conflict& conflict, const SendDialog& send);
QWidget* attributes_view(QWidget* parent, const app::dlg::Attributes& attributes,
                         const SendDialog& send);

// The name a dialog shows for a path: its last component, or the whole text when it has none
// ("/", an empty text, a path ending in "..").
std::string shown_name(const std::string& path);

}  // namespace plimbar::views::dialogs
