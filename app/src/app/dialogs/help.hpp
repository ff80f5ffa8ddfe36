#pragma once
// The keyboard shortcuts.
namespace plimbar::app {

namespace dlg {
struct Help {};
}  // namespace dlg

}  // namespace plimbar::app
