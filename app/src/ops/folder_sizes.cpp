#include "ops/folder_sizes.hpp"

#include <fcntl.h>

#include "plugin_host/thread_pool.hpp"
#include "runtime/logging.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::ops {

namespace {
constexpr const char* LOG_TARGET = "plimbar::ops::folder_sizes";
}  // namespace

std::optional<std::uint64_t> dir_size_walk(const std::string& path,
                                           const plugin_host::CancelFlag& cancel) {
  if (cancel.is_set()) return std::nullopt;
  vfs::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;  // an unreadable start adds nothing
  auto stats = vfs::tree_stats_at(dir.get(), &cancel);
  if (!stats) {
    // A total that would leave folders out is no size at all: the entry keeps none.
    app::log_warn(LOG_TARGET, "folder size not measured",
                  {{"path", path}, {"error", stats.error().display()}});
    return std::nullopt;
  }
  if (!*stats) return std::nullopt;
  return (*stats)->total_bytes;
}

std::vector<DirSizeTask> dir_size_pump(SizeScan& scan, std::uint64_t size_jobs_max,
                                       std::uint8_t side) {
  const std::uint64_t limit = size_jobs_max == 0 ? 1 : size_jobs_max;
  std::vector<DirSizeTask> tasks;
  while (scan.running < limit && !scan.queue.empty()) {
    std::string name = std::move(scan.queue.front());
    scan.queue.pop_front();
    ++scan.running;
    std::string path = scan.folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    tasks.push_back({std::move(name), scan.generation, side, std::move(path), scan.cancel});
  }
  return tasks;
}

FolderSizeResult dir_size_task(DirSizeTask task) {
  FolderSizeResult out{std::nullopt, task.name, task.generation, task.side};
  try {
    auto future = plugin_host::spawn_blocking(
        [path = task.path, cancel = task.cancel] { return dir_size_walk(path, cancel); });
    out.size = future.get();
  } catch (const std::exception&) {
    out.size = std::nullopt;
  }
  return out;
}

}  // namespace plimbar::ops
