#pragma once
// The rename dialog.
#include <string>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

namespace dlg {
struct Rename {
  std::string path;
  std::string name;
  DialogOrigin origin;
};
}  // namespace dlg

}  // namespace plimbar::app
