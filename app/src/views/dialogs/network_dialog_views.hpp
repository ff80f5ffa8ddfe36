#pragma once
// The views of the network dialogs and the Password dialog: the connection form generated from
// the chosen plugin's fields, the saved shares and the bookmarks lists, and the password prompt
// of a locked store. Each returns its card; every control sends a dialog message.
#include <QWidget>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

// The style a button was drawn in: "suggested", "standard", "text" or "destructive".
inline constexpr const char* BUTTON_STYLE_PROPERTY = "buttonStyle";

QWidget* connect_view(QWidget* parent, const app::dlg::Connect& form, const SendDialog& send);
QWidget* network_shares_view(QWidget* parent, const app::dlg::NetworkShares& shares,
                             const SendDialog& send);
QWidget* bookmarks_view(QWidget* parent, const app::dlg::Bookmarks& bookmarks,
                        const SendDialog& send);
QWidget* password_view(QWidget* parent, const app::dlg::Password& password, const SendDialog& send);

// A share's row text: "label  —  scheme://host:port".
std::string share_row_text(const config::NetworkShare& share);

}  // namespace plimbar::views::dialogs
