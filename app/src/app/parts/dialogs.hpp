#pragma once
// The open dialog, the scroll state of its list, and what a dialog gives back when it opens
// again: the last search form and the last settings category.
#include <optional>

#include "app/dialog.hpp"

namespace plimbar::app {

struct Dialogs {
  std::optional<Dialog> current;
  // The scroll state of the open dialog's list, as its view last reported it.
  DialogListScroll list_scroll;
  std::optional<dlg::Search> remembered_search;
  std::optional<SettingsCategory> remembered_settings_category;

  // Keeps the open search dialog's form and results for the next search dialog; nothing when
  // no search dialog is open.
  void remember_search();
  // Keeps the open settings dialog's category; nothing when no settings dialog is open.
  void remember_settings_category();
};

}  // namespace plimbar::app
