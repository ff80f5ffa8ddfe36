#pragma once
// The comparison behind synchronize: two flat listings of plain files merged by name, each
// name with a status and a proposed copy direction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A file as the comparison reads it, its name borrowed from the listing it stands for.
struct SyncKey {
  std::string_view name;
  std::optional<plugin_host::VfsTime> mtime;
  std::uint64_t size = 0;
};

// A row of the comparison by the positions of its files in the two key lists.
struct SyncMatch {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t left = NONE;
  std::size_t right = NONE;
  SyncDirection direction = SyncDirection::None;
  SyncStatus status = SyncStatus::Same;
};

// One match per name, in byte order of the names; of two keys with one name on one side the
// later counts. Nothing is copied, so the dialog builds its rows straight from the listings.
std::vector<SyncMatch> match_listings(const std::vector<SyncKey>& left,
                                      const std::vector<SyncKey>& right, SyncMode mode);

// One row per name, in byte order of the names; of two entries with one name on one side the
// later counts.
std::vector<SyncRow> compare_listings(const std::vector<SyncEntry>& left,
                                      const std::vector<SyncEntry>& right, SyncMode mode);

}  // namespace plimbar::compare
