#pragma once
// The drive bar's list: "/" first, then the real file systems of the mount table in its order,
// then the removable partitions that are plugged in but not mounted, by device path. The block
// device metadata comes from `lsblk` (pair output), the mounts from /proc/mounts.
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::drives {

struct Drive {
  std::string name;
  std::optional<std::string> device;
  std::optional<std::string> mount_point;
  bool removable = false;
  bool operator==(const Drive&) const = default;
};

struct LsblkRow {
  std::string path;
  std::string label;
  std::string fstype;
  std::string mountpoint;
  std::string kind;
  std::string pkname;
  bool rm = false;
  bool hotplug = false;
  bool operator==(const LsblkRow&) const = default;
};

inline constexpr std::array<std::string_view, 16> REAL_FSTYPES = {
    "ext2", "ext3", "ext4",  "btrfs", "xfs",   "f2fs",    "zfs", "reiserfs",
    "jfs",  "vfat", "exfat", "ntfs",  "ntfs3", "iso9660", "udf", "fuseblk"};
inline constexpr std::array<std::string_view, 5> SKIPPED_FSTYPES = {
    "", "swap", "crypto_LUKS", "LVM2_member", "linux_raid_member"};

// The arguments `lsblk` runs with.
inline constexpr std::array<std::string_view, 4> LSBLK_ARGS = {
    "-P", "-n", "-o", "PATH,LABEL,FSTYPE,MOUNTPOINT,RM,HOTPLUG,TYPE,PKNAME"};

// A field of /proc/mounts with the kernel's octal escapes (\040 for a blank) undone.
std::string unescape_mount_field(std::string_view field);

// A cursor over the lines of `lsblk -P` output.
struct LineCursor {
  std::string_view text;
  std::size_t pos = 0;
};
std::optional<LsblkRow> next_lsblk_row(LineCursor& cursor);
std::vector<LsblkRow> parse_lsblk_rows(std::string_view text);

// A cursor over lsblk rows; the next one that may be offered as an unmounted drive.
struct RowCursor {
  const std::vector<LsblkRow>* rows = nullptr;
  std::size_t pos = 0;
};
const LsblkRow* next_mountable_row(RowCursor& cursor, const std::set<std::string>& mounted);

// The list from the mount table's text (none when it could not be read) and the lsblk rows.
// A line that is not valid UTF-8 is left out; the others stay.
std::vector<Drive> drives_from(const std::optional<std::string>& mounts,
                               const std::vector<LsblkRow>& rows);

// Runs `lsblk`; its output, or nothing (with a warning) when it could not run or failed.
std::optional<std::string> run_lsblk();

// Reads `mounts_path` and runs `lsblk`. Never fails: a problem shrinks the list.
std::vector<Drive> list_drives(const std::string& mounts_path = "/proc/mounts");

}  // namespace plimbar::drives
