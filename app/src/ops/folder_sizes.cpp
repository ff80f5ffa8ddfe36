#include "ops/folder_sizes.hpp"

#include <fcntl.h>

#include <algorithm>

#include <plimbar/unique_fd.hpp>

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
  posix::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;  // an unreadable start adds nothing
  auto stats = vfs::tree_stats_at(dir.get(), &cancel);
  if (!stats) {
    // A total that would leave folders out is no size at all: the entry keeps none.
    runtime::log_warn(LOG_TARGET, "folder size not measured",
                      {{"path", path}, {"error", stats.error().display()}});
    return std::nullopt;
  }
  if (!*stats) return std::nullopt;
  return (*stats)->total_bytes;
}

std::size_t folders_per_task(std::size_t queued, std::uint64_t limit) {
  // Each task takes at most an eighth of its share of the queue, so the tasks started later
  // still find work, and the last folders go one to a task.
  constexpr std::size_t MOST = 32;
  const std::uint64_t parts = std::max<std::uint64_t>(limit, 1) * 8;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(MOST, queued / parts)));
}

std::vector<DirSizeTask> dir_size_pump(SizeScan& scan, std::uint64_t size_jobs_max,
                                       std::uint8_t side) {
  const std::uint64_t limit = size_jobs_max == 0 ? 1 : size_jobs_max;
  std::vector<DirSizeTask> tasks;
  if (scan.running >= limit || scan.queue.empty()) return tasks;
  std::string base = scan.folder;
  if (base.empty() || base.back() != '/') base += '/';
  auto next_target = [&] {
    SizeTarget t{std::move(scan.queue.front()), base};
    scan.queue.pop_front();
    t.path += t.name;
    return t;
  };
  while (scan.running < limit && !scan.queue.empty()) {
    const std::size_t take = folders_per_task(scan.queue.size(), limit);
    ++scan.running;
    SizeTarget first = next_target();
    DirSizeTask task{std::move(first.name), scan.generation, side,
                     std::move(first.path), scan.cancel,     {}};
    task.after.reserve(take - 1);
    while (task.after.size() + 1 < take)
      task.after.push_back(next_target());
    tasks.push_back(std::move(task));
  }
  return tasks;
}

void dir_size_run(DirSizeTask task, const std::function<bool(FolderSizeResult)>& report) {
  auto measure = [&](const std::string& path) -> std::optional<std::uint64_t> {
    try {
      return dir_size_walk(path, task.cancel);
    } catch (const std::exception&) {
      return std::nullopt;  // a walk that failed gives no size; the task still reports it
    }
  };
  const bool alone = task.after.empty();
  if (!report({measure(task.path), std::move(task.name), task.generation, task.side, alone}))
    return;
  for (std::size_t i = 0; i < task.after.size(); ++i) {
    SizeTarget& t = task.after[i];
    if (!report({measure(t.path), std::move(t.name), task.generation, task.side,
                 i + 1 == task.after.size()}))
      return;
  }
}

FolderSizeResult dir_size_task(DirSizeTask task) {
  FolderSizeResult out{std::nullopt, task.name, task.generation, task.side, true};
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
