#pragma once
// Mounting and ejecting through `udisksctl`: the steps of an action, run one after another,
// each to its end; the first that fails ends the action with its output and exit status.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>

#include "drives/drives.hpp"

namespace plimbar::drives {

enum class DriveAction { Mount, Eject };

struct UdisksStep {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const UdisksStep&) const = default;
};

UdisksStep udisksctl_command(std::string_view action, std::string_view device);

// The steps of an eject of `device` given the lsblk rows: unmount every mounted partition of
// its disk in lsblk order (the device itself when none is), then power the disk off.
std::vector<UdisksStep> eject_steps(const std::string& device, const std::vector<LsblkRow>& rows);

// The folder named by the first "Mounted ... at FOLDER" line of udisksctl's output.
std::optional<std::string> mount_point_from_output(std::string_view output);

// The failure text of a step that exited unsuccessfully: trimmed output, trimmed error output,
// each on its own line when not empty, then the exit status in parentheses.
std::string step_failure_text(std::string_view out, std::string_view err, int wait_status);

// Success carries the mount point a mount reported; failure the text shown to the user.
using DriveOutcome = plimbar::expected<std::optional<std::string>, std::string>;

// Runs the action's steps; blocks until the last one ran.
DriveOutcome drive_action(const std::string& device, DriveAction action);

}  // namespace plimbar::drives
