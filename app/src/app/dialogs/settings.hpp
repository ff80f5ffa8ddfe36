#pragma once
// The settings dialog; its state and messages are in app/settings_state.hpp.
#include "app/dialogs/common.hpp"
#include "app/settings_state.hpp"

namespace plimbar::app {

namespace dlg {
struct Settings {
  Boxed<SettingsState> state;
};
}  // namespace dlg

}  // namespace plimbar::app
