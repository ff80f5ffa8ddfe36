#pragma once
// The question for the editor of a file type that has none configured.
#include <string>

namespace plimbar::app {

namespace dlg {
struct EditorSetup {
  std::string file;
  std::string mime;
  std::string command;
};
}  // namespace dlg

}  // namespace plimbar::app
