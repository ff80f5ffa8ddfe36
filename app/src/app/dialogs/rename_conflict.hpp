#pragma once
// The question before a rename replaces an existing entry.
#include <cstdint>
#include <string>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

namespace dlg {
struct RenameConflict {
  std::string from;
  std::string to;
  std::uint8_t focus = 1;
  DialogOrigin origin;
};
}  // namespace dlg

}  // namespace plimbar::app
