#pragma once
// The question about the symbolic links among the files to pack.
#include <cstdint>
#include <string>
#include <vector>

namespace plimbar::app {

namespace dlg {
struct PackSymlinks {
  std::vector<std::string> links;
  std::uint64_t count = 0;
  std::uint8_t focus = 1;
};
}  // namespace dlg

}  // namespace plimbar::app
