#pragma once
// Folder sizes of a panel: a bounded number of measuring tasks at a time per side, each walking
// one folder, or a few in turn while many wait, on the blocking pool and reporting one result
// per folder.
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
  std::uint64_t running = 0;  // measuring tasks started and not yet done
};

// The result message of one measurement; `size` is absent when cancelled or failed. `last`
// tells that the task which measured it is done.
struct FolderSizeResult {
  std::optional<std::uint64_t> size;
  std::string name;
  std::uint64_t generation = 0;
  std::uint8_t side = 0;
  bool last = true;
  bool operator==(const FolderSizeResult&) const = default;
};

// A folder to measure: its entry name and its full path.
struct SizeTarget {
  std::string name;
  std::string path;
};

// One measuring task to run: everything it needs, owned. It measures the folder `name` and then
// those of `after`, in order.
struct DirSizeTask {
  std::string name;
  std::uint64_t generation = 0;
  std::uint8_t side = 0;
  std::string path;
  plugin_host::CancelFlag cancel;
  std::vector<SizeTarget> after;
};

// How many folders one task takes from a queue of `queued` names when `limit` tasks may run:
// one while few wait, so that a long walk holds up no other folder; more while many wait, so
// that a large folder of small folders is not measured, and placed in the panel, one task at a
// time. Never more than a few dozen, and never so many that the other tasks run out of work.
std::size_t folders_per_task(std::size_t queued, std::uint64_t limit);

// Total bytes of the regular files below `path` (a link at `path` itself is followed, none
// below it); absent when `cancel` was seen, which is checked before every entry, and when the
// walk failed as a whole (out of descriptors or memory), rather than a total that is short.
std::optional<std::uint64_t> dir_size_walk(const std::string& path,
                                           const plugin_host::CancelFlag& cancel);

// Starts measuring tasks while fewer than `size_jobs_max` (0 counts as 1) run and names are
// queued, each taking `folders_per_task` names from the front; returns the started tasks, to
// run concurrently.
std::vector<DirSizeTask> dir_size_pump(SizeScan& scan, std::uint64_t size_jobs_max,
                                       std::uint8_t side);

// Runs the measurement of the first folder of `task` on the blocking pool and waits for it; a
// failed walk gives no size.
FolderSizeResult dir_size_task(DirSizeTask task);

// Measures the folders of `task` in turn on the calling thread and reports each result as it
// is known, the last one marked; a walk that failed gives no size and the task goes on. Once the
// cancel flag is set, the folders left report no size without being walked. Ends early when
// `report` returns false (nobody listens any more).
void dir_size_run(DirSizeTask task, const std::function<bool(FolderSizeResult)>& report);

}  // namespace plimbar::ops
