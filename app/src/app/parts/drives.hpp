#pragma once
// The drive bar's list, the device of the mount or eject under way, and a mount waiting for the
// list to show its folder. Refreshes are numbered as they start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drives/drives.hpp"
#include "panel/panel_tabs.hpp"

namespace plimbar::app {

// A mount that did not name its folder: the panel of `side` opens the drive of `device` once
// a drive list started after the mount ended (a sequence above `after_sequence`) shows it.
struct PendingMount {
  Side side = LEFT;
  std::string device;
  std::uint64_t after_sequence = 0;
};

struct Drives {
  std::vector<drives::Drive> list;
  std::optional<std::string> action_device;
  std::optional<PendingMount> pending_mount;
  // The number of the newest refresh started, and of the one whose list is shown.
  std::uint64_t sequence = 0;
  std::uint64_t shown_sequence = 0;
};

}  // namespace plimbar::app
