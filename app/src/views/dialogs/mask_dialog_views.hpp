#pragma once
// The two mask dialogs: marking or unmarking the entries whose names match a mask, and the
// display filter. Both validate nothing; what the confirmed mask means is decided when it runs.
#include <QWidget>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

// Title, hint, the mask input (placeholder "*"), the case checkbox and Select or Unselect.
QWidget* select_mask_view(QWidget* parent, const app::dlg::SelectMask& mask,
                          const SendDialog& send);
// Title, hint, the mask input (placeholder "*.*") and Apply.
QWidget* filter_view(QWidget* parent, const app::dlg::Filter& filter, const SendDialog& send);

}  // namespace plimbar::views::dialogs
