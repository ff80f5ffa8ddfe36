#pragma once
// The synchronize dialog: the comparison rows and its messages.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::app {

// One row of a folder comparison: the entry's name, which sides have it, and the copy direction
// (0 to the right, 1 to the left, 2 nothing); the sizes of the two files and the comparison's
// status (0 left only, 1 right only, 2 left newer, 3 right newer, 4 same, 5 differ).
struct SyncRow {
  std::string name;
  bool on_left = false;
  bool on_right = false;
  std::uint8_t direction = 2;
  std::uint64_t left_size = 0;
  std::uint64_t right_size = 0;
  std::uint8_t status = 4;
  bool operator==(const SyncRow&) const = default;
};
// A comparison row's status by size alone ([0]) and by size and time ([1]).
using SyncModeStatuses = std::array<std::uint8_t, 2>;

namespace dlg {
struct Synchronize {
  std::string left_path;
  std::string right_path;
  std::vector<SyncRow> rows;
  // Each row's status under either mode, worked out when the dialog opened: the mode switch
  // takes them from here rather than comparing the listings again.
  std::vector<SyncModeStatuses> mode_statuses;
  ListScrollRequest scroll_request;
  std::uint64_t selected = 0;
  bool compare_time = true;
  // The stores the two listings came from; the copies go through them.
  plugin_host::VfsHandle left_vfs;
  plugin_host::VfsHandle right_vfs;
};
}  // namespace dlg

namespace synchronize_msg {
struct CompareTimeToggled {
  bool on = false;
};
struct CycleRow {
  std::uint64_t row = 0;
};
struct Confirm {};
struct Cancel {};
using ListScrolled = search_msg::ListScrolled;
}  // namespace synchronize_msg
using SynchronizeMessage =
    std::variant<synchronize_msg::CompareTimeToggled, synchronize_msg::CycleRow,
                 synchronize_msg::Confirm, synchronize_msg::Cancel, synchronize_msg::ListScrolled>;

}  // namespace plimbar::app
