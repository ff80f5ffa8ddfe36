#pragma once
// The update dialog and the state of the download it shows.
#include <optional>
#include <string>
#include <variant>

namespace plimbar::app {

namespace update_status {
struct Available {};
struct Downloading {
  std::optional<float> progress;
};
struct Ready {};
struct Failed {
  std::string error;
};
}  // namespace update_status
using UpdateStatus = std::variant<update_status::Available, update_status::Downloading,
                                  update_status::Ready, update_status::Failed>;

namespace dlg {
struct UpdateAvailable {
  std::string version;
  std::string notes;
  UpdateStatus status;
};
}  // namespace dlg

}  // namespace plimbar::app
