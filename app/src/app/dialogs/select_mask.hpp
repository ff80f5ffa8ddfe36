#pragma once
// The mark-by-mask dialog.
#include <string>

namespace plimbar::app {

namespace dlg {
struct SelectMask {
  std::string mask;
  bool select = true;
  bool case_sensitive = false;
};
}  // namespace dlg

}  // namespace plimbar::app
