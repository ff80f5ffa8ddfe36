/*
 * Turns a mount or eject request into a list of udisksctl commands and runs them one at a time.
 * drive_action builds the list, asking lsblk for the disk layout first when ejecting, and
 * eject_steps works out which partitions go with the device. The order matters, because a disk is
 * powered off only after its unmounts succeeded. A failing step becomes text for the user, and a
 * successful mount has its folder read from the command's output.
 */
#include "drives/drive_actions.hpp"
#include "plimbar/utf8.hpp"

#include "util/child_process.hpp"

namespace plimbar::drives {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

UdisksStep udisksctl_command(std::string_view action, std::string_view device) {
  return UdisksStep{"udisksctl", {std::string(action), "-b", std::string(device)}};
}

// Example: ejecting /dev/sdb1, whose parent is sdb, while sdb1 and sdb2 are mounted gives unmount
// /dev/sdb1, unmount /dev/sdb2, power-off /dev/sdb.
std::vector<UdisksStep> eject_steps(const std::string& device, const std::vector<LsblkRow>& rows) {
  std::optional<std::string> disk;
  for (const auto& row : rows) {
    if (row.path != device) continue;
    if (!row.pkname.empty()) {
      disk = row.pkname;
    } else if (row.kind == "disk") {
      // The parent name in the rows carries no /dev/ prefix, so a whole disk's path is cut down to
      // the same form: /dev/sdb becomes sdb and then matches its partitions' pkname.
      const auto slash = device.rfind('/');
      disk = slash == std::string::npos ? device : device.substr(slash + 1);
    }
    break;
  }
  std::vector<UdisksStep> steps;
  for (const auto& row : rows) {
    const bool ours = row.path == device || (disk && row.pkname == *disk);
    // Entries in brackets, such as [SWAP], are not folders and cannot be unmounted.
    if (ours && !row.mountpoint.empty() && !row.mountpoint.starts_with("["))
      steps.push_back(udisksctl_command("unmount", row.path));
  }
  // Also covers the case of no lsblk rows at all, so a list never consists of a power-off alone.
  if (steps.empty()) steps.push_back(udisksctl_command("unmount", device));
  steps.push_back(udisksctl_command("power-off", disk ? "/dev/" + *disk : device));
  return steps;
}

std::optional<std::string> mount_point_from_output(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    const auto end = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, (end == std::string_view::npos ? output.size() : end) - pos);
    // After the last line the position goes one past the size, which is what ends a loop that
    // tests with <=.
    pos = end == std::string_view::npos ? output.size() + 1 : end + 1;
    while (!line.empty() && is_space(line.front()))
      line.remove_prefix(1);
    if (!line.starts_with("Mounted ")) continue;
    const auto at = line.find(" at ");
    if (at == std::string_view::npos) return std::nullopt;
    // "Mounted /dev/sdb1 at /run/media/STICK." yields /run/media/STICK: the text after " at " is
    // trimmed and one closing period is dropped. Anything that is not an absolute path is
    // rejected.
    std::string_view folder = trim(line.substr(at + 4));
    if (folder.ends_with('.')) folder.remove_suffix(1);
    if (!folder.starts_with('/')) return std::nullopt;
    return std::string(folder);
  }
  return std::nullopt;
}

std::string step_failure_text(std::string_view out, std::string_view err, int wait_status) {
  std::string text;
  for (std::string_view stream : {out, err}) {
    const std::string decoded = plimbar::utf8_lossy(stream);
    // A view into decoded, so it has to be appended before this iteration ends.
    const std::string_view trimmed = trim(decoded);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += '\n';
    text += trimmed;
  }
  if (!text.empty()) text += '\n';
  text += "(" + util::exit_status_text(wait_status) + ")";
  return text;
}

DriveOutcome drive_action(const std::string& device, DriveAction action) {
  std::vector<UdisksStep> steps;
  if (action == DriveAction::Mount) {
    steps.push_back(udisksctl_command("mount", device));
  } else {
    std::vector<LsblkRow> rows;
    // When lsblk gives nothing the rows stay empty, and the eject falls back to the device itself
    // for both steps.
    if (auto out = run_lsblk()) rows = parse_lsblk_rows(*out);
    steps = eject_steps(device, rows);
  }
  DriveOutcome outcome{std::nullopt};
  for (const auto& step : steps) {
    auto result = util::run_child(step.program, step.args);
    if (!result)
      return plimbar::unexpected("failed to run " + step.program + ": " + result.error());
    if (!result->success())
      return plimbar::unexpected(step_failure_text(result->out, result->err, result->wait_status));
    outcome = action == DriveAction::Mount
                  ? mount_point_from_output(plimbar::utf8_lossy(result->out))
                  : std::nullopt;
  }
  return outcome;
}

}  // namespace plimbar::drives
