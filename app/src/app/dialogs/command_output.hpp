#pragma once
// The output of a shell-line command.
#include <string>

namespace plimbar::app {

namespace dlg {
struct CommandOutput {
  std::string command;
  std::string output;
};
}  // namespace dlg

}  // namespace plimbar::app
