#pragma once
// The delete question (to the trash or for good).
#include <cstdint>
#include <string>
#include <vector>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

namespace dlg {
struct Delete {
  std::vector<std::string> paths;
  bool permanent = false;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
}  // namespace dlg

}  // namespace plimbar::app
