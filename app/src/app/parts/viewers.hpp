#pragma once
// The viewer program (beside this program) and the viewers started, stopped when the state goes
// at exit.
#include <filesystem>

#include "viewer_launch/viewer_launch.hpp"

namespace plimbar::app {

struct Viewers {
  std::filesystem::path exe;
  viewer_launch::ViewerList list;
};

}  // namespace plimbar::app
