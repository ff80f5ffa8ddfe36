#pragma once
// The new-folder dialog.
#include <string>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

namespace dlg {
struct Mkdir {
  std::string folder;
  std::string name;
  DialogOrigin origin;
};
}  // namespace dlg

}  // namespace plimbar::app
