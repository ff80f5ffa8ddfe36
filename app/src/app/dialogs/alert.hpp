#pragma once
// A message with a title and a body.
#include <string>

namespace plimbar::app {

namespace dlg {
struct Alert {
  std::string title;
  std::string body;
};
}  // namespace dlg

}  // namespace plimbar::app
