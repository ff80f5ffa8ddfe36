// Navigation, history and stores entered from inside one another.
#include <sys/stat.h>

#include <unordered_set>

#include "panel/panel_path.hpp"
#include "panel/panel_state.hpp"
#include "panel/panel_tasks.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"

namespace plimbar::panel {

void PanelState::reset_folder_state() {
  entries.clear();
  recompute_order();
  marked.clear();
  range_anchor.reset();
  folder_sizes.clear();
  size_queue.clear();
  quick_find.clear();
  loading = true;
  error.reset();
  cursor = 0;
  ++location_token;
}

PanelTask PanelState::set_path_and_reload(std::string new_path) {
  path = std::move(new_path);
  path_text = path;
  reset_folder_state();
  completion.reset();
  ++path_edit_token;
  reselect.reset();
  return listing();
}

PanelTask PanelState::navigate_to(std::string new_path) {
  if (!same_path(history[history_index], new_path)) {
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(history_index) + 1, history.end());
    history.push_back(new_path);
    history_index = history.size() - 1;
  }
  return set_path_and_reload(std::move(new_path));
}

PanelTask PanelState::go_to_parent() {
  if (auto parent = path_parent(path)) {
    auto name = path_file_name(path);
    auto task = navigate_to(std::move(*parent));
    if (name) reselect = std::move(*name);
    return task;
  }
  if (nested.empty()) return {};
  NestedVfsFrame frame = std::move(nested.back());
  nested.pop_back();
  vfs = std::move(frame.outer_vfs);
  path = std::move(frame.outer_path);
  path_text = path;
  history = {path};
  history_index = 0;
  reset_folder_state();
  reselect = std::move(frame.reselect_name);
  return listing();
}

PanelTask PanelState::go_to_file(std::string_view file) {
  auto name = path_file_name(file);
  if (!name) return {};
  auto parent = path_parent(file);
  if (parent && !same_path(*parent, path)) {
    auto task = navigate_to(std::move(*parent));
    reselect = std::move(*name);
    return task;
  }
  select_by_name(*name);
  return {};
}

PanelTask PanelState::reveal_file(std::string_view file) {
  auto name = path_file_name(file);
  if (!name) return {};
  auto parent = path_parent(file);
  PanelTask task;
  if (parent && !same_path(*parent, path)) {
    task = navigate_to(std::move(*parent));
  } else {
    loading = true;
    task = listing();
  }
  reselect = std::move(*name);
  return task;
}

PanelTask PanelState::enter_vfs(VfsHandle inner) {
  auto name = cursor_entry_name();
  return begin_vfs_listing(std::move(inner), name ? std::move(*name) : std::string(MOUNT_LABEL));
}

PanelTask PanelState::begin_vfs_listing(VfsHandle inner, std::string label) {
  ++generation;
  pending_vfs = PendingVfs{std::move(label), inner, generation};
  loading = true;
  error.reset();
  return vfs_open_task(std::move(inner), generation);
}

PanelTask PanelState::open_search_results(VfsHandle results) {
  if (is_special() && !nested.empty()) {
    NestedVfsFrame frame = std::move(nested.back());
    nested.pop_back();
    vfs = std::move(frame.outer_vfs);
    path = std::move(frame.outer_path);
    path_text = path;
    ++location_token;
    return begin_vfs_listing(std::move(results), std::move(frame.reselect_name));
  }
  return enter_vfs(std::move(results));
}

PanelTask PanelState::on_listed(msg::Listed&& m) {
  // An answer for a folder or store the panel has left since must not land here.
  if (m.token != location_token) return {};
  if (m.result) {
    entries = std::move(*m.result);
    if (!folder_sizes.empty()) {
      std::unordered_set<std::string> folders;
      for (const VfsEntry& e : entries)
        if (e.is_dir) folders.insert(e.name);
      std::erase_if(folder_sizes, [&](const auto& kv) { return !folders.contains(kv.first); });
    }
    sort_entries();
    loading = false;
    error.reset();
    app::log_debug("plimbar::panel", "folder listed",
                   {{"path", path}, {"entries", std::to_string(entries.size())}});
    if (reselect) {
      const std::string name = std::move(*reselect);
      reselect.reset();
      select_by_name(name);
    } else {
      request_scroll_to_cursor();
    }
    return {};
  }
  if (is_local()) {
    struct stat st {};
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string home = util::home_dir_or_root();
    if (!folder && !same_path(path, home)) return navigate_to(home);
  }
  loading = false;
  error = std::move(m.result.error());
  return {};
}

PanelTask PanelState::on_vfs_opened(msg::VfsOpened&& m) {
  if (!pending_vfs || pending_vfs->generation != m.generation) return {};
  PendingVfs pending = std::move(*pending_vfs);
  pending_vfs.reset();
  if (m.result) {
    nested.push_back(NestedVfsFrame{path, std::move(pending.label), vfs});
    vfs = std::move(pending.vfs);
    path = std::string(1, '/');  // a literal here trips a false -Wrestrict in GCC 12
    path_text = path;
    history = {path};
    history_index = 0;
    reset_folder_state();
    reselect.reset();
    entries = std::move(*m.result);
    loading = false;
    sort_entries();
    app::log_debug("plimbar::panel", "folder listed",
                   {{"path", path}, {"entries", std::to_string(entries.size())}});
    return {};
  }
  loading = false;
  if (m.result.error().password_required) {
    password_request = PasswordRequest{std::move(pending.label), std::move(pending.vfs)};
  } else {
    vfs_error = std::move(m.result.error().text);
  }
  return {};
}

PanelTask PanelState::activate() {
  if (has_parent_row() && cursor == 0) return go_to_parent();
  const VfsEntry* e = visible_entry(cursor_entry_index());
  if (!e) return {};
  if (e->is_dir) return navigate_to(path_join(path, e->name));
  if (is_special()) {
    // At the listing's root names are full paths; below it they join onto the folder.
    const std::string file = path_join(path, e->name);
    if (!nested.empty()) {
      vfs = std::move(nested.back().outer_vfs);
      nested.pop_back();
      ++location_token;
    }
    folder_sizes.clear();
    size_queue.clear();
    range_anchor.reset();
    // The shown entries belong to the listing just left, so the file's folder is listed even
    // when it is the path the listing stood on.
    auto name = path_file_name(file);
    auto parent = path_parent(file);
    if (name && parent && same_path(*parent, path)) {
      auto task = navigate_to(std::move(*parent));
      reselect = std::move(*name);
      return task;
    }
    return go_to_file(file);
  }
  if (is_local()) open_file = path_join(path, e->name);
  return {};
}

PanelTask PanelState::double_click(std::size_t row) {
  cursor = row;
  if (has_parent_row() && row == 0) return go_to_parent();
  const VfsEntry* e = visible_entry(cursor_entry_index());
  if (!e) return {};
  if (e->is_dir) return navigate_to(path_join(path, e->name));
  // A file of a search or trash listing is shown in its folder, as Enter does.
  if (is_special()) return activate();
  if (is_local()) launch_file = path_join(path, e->name);
  return {};
}

}  // namespace plimbar::panel
