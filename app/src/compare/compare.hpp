#pragma once
// The comparison behind synchronize: two flat listings of plain files merged by name, each
// name with a status and a proposed copy direction.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin_host/vfs.hpp"

namespace plimbar::compare {

struct SyncEntry {
  std::string name;
  std::optional<plugin_host::VfsTime> mtime;
  std::uint64_t size = 0;
  bool operator==(const SyncEntry&) const = default;
};

enum class SyncStatus : std::uint8_t {
  LeftOnly = 0,
  RightOnly = 1,
  LeftNewer = 2,
  RightNewer = 3,
  Same = 4,
  Differ = 5,
};

enum class SyncDirection : std::uint8_t { LeftToRight = 0, RightToLeft = 1, None = 2 };

enum class SyncMode : std::uint8_t { NameSize = 0, NameSizeTime = 1 };

struct SyncRow {
  std::string name;
  std::optional<SyncEntry> left;
  std::optional<SyncEntry> right;
  SyncDirection direction = SyncDirection::None;
  SyncStatus status = SyncStatus::Same;
  bool operator==(const SyncRow&) const = default;
};

// A row of the comparison by the positions of its files in the two lists.
struct SyncMatch {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t left = NONE;
  std::size_t right = NONE;
  SyncDirection direction = SyncDirection::None;
  SyncStatus status = SyncStatus::Same;
};

// Hands `on_match` one match per name, in byte order of the names; of two files with one name
// on one side the later counts, and folders (entries with `is_dir` set) are left out. Nothing
// is copied, so the caller builds its rows straight from the two lists. Instantiated for
// SyncEntry and plugin_host::VfsEntry.
template <class Entry>
void match_listings(const std::vector<Entry>& left, const std::vector<Entry>& right, SyncMode mode,
                    const std::function<void(const SyncMatch&)>& on_match);
extern template void match_listings<SyncEntry>(const std::vector<SyncEntry>&,
                                               const std::vector<SyncEntry>&, SyncMode,
                                               const std::function<void(const SyncMatch&)>&);
extern template void match_listings<plugin_host::VfsEntry>(
    const std::vector<plugin_host::VfsEntry>&, const std::vector<plugin_host::VfsEntry>&, SyncMode,
    const std::function<void(const SyncMatch&)>&);

// The status of a name both sides hold, from its two files' sizes and times.
SyncStatus both_status(std::uint64_t left_size,
                       const std::optional<plugin_host::VfsTime>& left_mtime,
                       std::uint64_t right_size,
                       const std::optional<plugin_host::VfsTime>& right_mtime, SyncMode mode);
// The copy direction a status proposes.
SyncDirection default_direction(SyncStatus status);

// One row per name, in byte order of the names; of two entries with one name on one side the
// later counts.
std::vector<SyncRow> compare_listings(const std::vector<SyncEntry>& left,
                                      const std::vector<SyncEntry>& right, SyncMode mode);

}  // namespace plimbar::compare
