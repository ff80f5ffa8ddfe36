#pragma once
// Folder sizes of a panel: a bounded number of walks at a time per side, each measuring one
// folder on the blocking pool and reporting one result.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin_host/cancel_flag.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::ops {

struct SizeScan {
  std::string folder;
  std::deque<std::string> queue;  // entry names still to measure
  plugin_host::VfsHandle store;
  plugin_host::CancelFlag cancel;
  std::uint64_t generation = 0;
  std::uint64_t running = 0;
};

// The result message of one measurement; `size` is absent when cancelled or failed.
struct FolderSizeResult {
  std::optional<std::uint64_t> size;
  std::string name;
  std::uint64_t generation = 0;
  std::uint8_t side = 0;
  bool operator==(const FolderSizeResult&) const = default;
};

// One measurement to run: everything it needs, owned.
struct DirSizeTask {
  std::string name;
  std::uint64_t generation = 0;
  std::uint8_t side = 0;
  std::string path;
  plugin_host::CancelFlag cancel;
};

// Total bytes of the regular files below `path` (a link at `path` itself is followed, none
// below it); absent when `cancel` was seen, which is checked before every entry, and when the
// walk failed as a whole (out of descriptors or memory), rather than a total that is short.
std::optional<std::uint64_t> dir_size_walk(const std::string& path,
                                           const plugin_host::CancelFlag& cancel);

// Starts measurements while fewer than `size_jobs_max` (0 counts as 1) run and names are
// queued; returns the started tasks, to run concurrently.
std::vector<DirSizeTask> dir_size_pump(SizeScan& scan, std::uint64_t size_jobs_max,
                                       std::uint8_t side);

// Runs one measurement on the blocking pool and waits for it; a failed walk gives no size.
FolderSizeResult dir_size_task(DirSizeTask task);

}  // namespace plimbar::ops
