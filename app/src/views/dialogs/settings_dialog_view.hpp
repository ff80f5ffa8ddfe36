#pragma once
// The settings dialog: categories on the left, the chosen page on the right, a footer; and the
// plugin install confirmation. Both are pure functions of their records; every control sends
// a dialog message.
#include <QWidget>
#include <cstdint>
#include <string>
#include <utility>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"

namespace plimbar::views::dialogs {

// The body of the settings dialog (the resizable frame holds it).
QWidget* settings_dialog_view(QWidget* parent, const app::SettingsState& state,
                              const SendDialog& send);

// The plugin install confirmation in its card; sizes in the configured format.
QWidget* plugin_install_view(QWidget* parent, const app::dlg::PluginInstall& install,
                             bool size_binary_units, std::uint8_t size_decimals,
                             const SendDialog& send);

// The digest in two lines: the first 32 characters and the rest (the whole text and an empty
// line when it is 32 or shorter, or when the split would cut a character).
std::pair<std::string, std::string> split_digest(const std::string& digest);

// What a rebuild of the settings view depends on: everything but the texts being typed, so
// that typing into a field never rebuilds (and unfocuses) it.
std::string settings_view_key(const app::SettingsState& state);

}  // namespace plimbar::views::dialogs
