#pragma once
// The copy and move dialog.
#include <cstdint>
#include <string>
#include <vector>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

namespace dlg {
struct CopyMove {
  std::vector<std::string> paths;
  std::string destination;
  bool is_move = false;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
}  // namespace dlg

}  // namespace plimbar::app
