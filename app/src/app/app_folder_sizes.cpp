// Folder sizes in the panels: one batch of measurements per side for the folder the side shows,
// fed by marked folders and the count command, measured on the blocking pool by a few tasks at a
// time, and cancelled as soon as the side shows another folder or store.
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app_state.hpp"

namespace plimbar::app {

namespace {

// The next non-empty component other than "." of `path` from `at` on, moving `at` past it;
// empty at the end.
std::string_view next_component(std::string_view path, std::size_t& at) {
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

// "/a//b/" and "/a/b" name one folder. Asked after every message, so it allocates nothing.
bool same_folder(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.starts_with('/') != b.starts_with('/')) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const std::string_view x = next_component(a, i);
    if (x != next_component(b, j)) return false;
    if (x.empty()) return true;
  }
}

// The place of the folder `name` among `entries`, looked for outward from `guess`, nearest
// places first; every place is looked at before it is given up.
std::optional<std::size_t> find_folder_near(const std::vector<plugin_host::VfsEntry>& entries,
                                            std::string_view name, std::size_t guess) {
  auto holds = [&](std::size_t i) { return entries[i].is_dir && entries[i].name == name; };
  const std::size_t count = entries.size();
  if (count == 0) return std::nullopt;
  guess = std::min(guess, count - 1);
  for (std::size_t d = 0; d <= guess || guess + d < count; ++d) {
    if (guess + d < count && holds(guess + d)) return guess + d;
    if (d > 0 && d <= guess && holds(guess - d)) return guess - d;
  }
  return std::nullopt;
}

}  // namespace

AppTask App::queue_folder_sizes(Side side, std::vector<std::string> names) {
  if (names.empty() || side > RIGHT) return {};
  const panel::PanelState& p = panel(side);
  plugin_host::VfsHandle store = p.vfs;
  // Sizes are measured only on the local disk: a walk through an archive or a share would cost
  // a plugin round trip per entry.
  if (!store || store->scheme() != "file") return {};
  auto& slot = folder_sizes.queues[side];
  if (slot && same_folder(slot->folder, p.path) && slot->store == store) {
    // The names queued so far, looked up at once: asking again for the folders of a large
    // folder must not compare every name with every other. A deque keeps its elements in place
    // as it grows, so the views stay valid.
    std::unordered_set<std::string_view> queued(slot->queue.begin(), slot->queue.end());
    for (std::string& name : names) {
      if (queued.contains(name)) continue;
      slot->queue.push_back(std::move(name));
      queued.insert(slot->queue.back());
    }
    return dir_size_pump(side);
  }
  if (slot) {
    slot->cancel.set();
    slot.reset();
  }
  ++folder_sizes.batch_counter;
  ops::SizeScan batch;
  batch.folder = p.path;
  batch.queue.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  batch.store = std::move(store);
  batch.generation = folder_sizes.batch_counter;
  slot = std::move(batch);
  return dir_size_pump(side);
}

AppTask App::dir_size_pump(Side side) {
  if (side > RIGHT || !folder_sizes.queues[side]) return {};
  std::vector<AppTask> tasks;
  for (ops::DirSizeTask& t :
       ops::dir_size_pump(*folder_sizes.queues[side], config.size_jobs_max, side)) {
    if (t.after.empty()) {
      tasks.push_back(AppTask::blocking([t = std::move(t)]() mutable -> AppMessage {
        std::optional<std::uint64_t> size;
        try {
          size = ops::dir_size_walk(t.path, t.cancel);
        } catch (const std::exception&) {
          size.reset();  // a walk that failed gives no size; the batch still counts it
        }
        return msg::FolderSizeMeasured{size, std::move(t.name), t.generation, t.side};
      }));
      continue;
    }
    // Several folders in turn: each size is sent as soon as it is known.
    tasks.push_back(AppTask::stream([t = std::move(t)](const Emitter<AppMessage>& sink) mutable {
      ops::dir_size_run(std::move(t), [&](ops::FolderSizeResult r) {
        sink(msg::FolderSizeMeasured{r.size, std::move(r.name), r.generation, r.side, r.last});
        return !sink.stopped();
      });
    }));
  }
  return AppTask::batch(std::move(tasks));
}

AppTask App::folder_size_measured(msg::FolderSizeMeasured m) {
  if (m.side > RIGHT) return {};
  auto& slot = folder_sizes.queues[m.side];
  if (!slot || slot->generation != m.batch_id) return {};
  if (m.last && slot->running > 0) --slot->running;
  panel::PanelState& p = panel_mut(m.side);
  if (m.size && same_folder(p.path, slot->folder)) {
    std::size_t& last = folder_sizes.last_place[m.side];
    if (const auto listed = find_folder_near(p.entries, m.name, last + 1)) {
      last = *listed;
      p.folder_sizes[m.name] = *m.size;
      if (p.sort_column == panel::SortColumn::Size) {
        // Placed at the turn's end; where it stands now spares looking for it then.
        p.resort_names.push_back(m.name);
        p.resort_at.push_back(*listed);
      }
    }
  }
  if (slot->queue.empty() && slot->running == 0) {
    slot.reset();
    return {};
  }
  return dir_size_pump(m.side);
}

void App::end_turn() {
  for (Side side : {LEFT, RIGHT}) {
    if (!tabs[side]) continue;
    panel::PanelState& p = panel_mut(side);
    if (p.resort_names.empty()) continue;
    if (p.sort_column == panel::SortColumn::Size) {
      p.place_resorted_entries();
    } else {
      p.resort_names.clear();
      p.resort_at.clear();
    }
  }
}

void App::check_folder_size_batches() {
  for (Side side : {LEFT, RIGHT}) {
    auto& slot = folder_sizes.queues[side];
    if (!slot || !tabs[side]) continue;
    const panel::PanelState& p = panel(side);
    if (same_folder(p.path, slot->folder) && p.vfs == slot->store) continue;
    slot->cancel.set();
    slot.reset();
  }
}

}  // namespace plimbar::app
