#pragma once
// The about dialog.
namespace plimbar::app {

namespace dlg {
struct About {};
}  // namespace dlg

}  // namespace plimbar::app
