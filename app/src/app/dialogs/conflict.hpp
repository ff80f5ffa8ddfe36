#pragma once
// The question before a copy or move replaces an existing file.
#include <cstdint>
#include <string>

namespace plimbar::app {

namespace dlg {
struct Conflict {
  std::string target;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  std::uint8_t focus = 2;
  bool operator==(const Conflict&) const = default;
};
}  // namespace dlg

}  // namespace plimbar::app
