#pragma once
// The display-filter dialog.
#include <string>

namespace plimbar::app {

namespace dlg {
struct Filter {
  std::string mask;
};
}  // namespace dlg

}  // namespace plimbar::app
