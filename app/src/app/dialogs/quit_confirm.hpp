#pragma once
// The question before quitting while a job runs.
#include <cstdint>
#include <string>

namespace plimbar::app {

namespace dlg {
struct QuitConfirm {
  std::string job_label;
  std::uint8_t focus = 0;
};
}  // namespace dlg

}  // namespace plimbar::app
