// Navigation, history and stores entered from inside one another.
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
  selection.clear();
  folder_sizes.clear();
  size_queue.clear();
  finder.quick_find.clear();
  loading = true;
  error.reset();
  cursor = 0;
  ++location_token;
}

PanelTask PanelState::set_path_and_reload(std::string new_path) {
  // The user moved on: an archive or connection still being opened is not pulled into the
  // panel when it answers late.
  stores.pending_vfs.reset();
  path = std::move(new_path);
  path_editor.reset_to(path);
  reset_folder_state();
  reselect.reset();
  return listing();
}

PanelTask PanelState::navigate_to(std::string new_path) {
  nav.visit(new_path);
  return set_path_and_reload(std::move(new_path));
}

PanelTask PanelState::on_history(const NavHistory::Message& m) {
  auto target = nav.update(m);
  if (!target) return {};
  return set_path_and_reload(std::move(*target));
}

PanelTask PanelState::go_to_parent() {
  if (auto parent = path_parent(path)) {
    auto name = path_file_name(path);
    auto task = navigate_to(std::move(*parent));
    if (name) reselect = std::move(*name);
    return task;
  }
  auto frame = stores.leave();
  if (!frame) return {};
  stores.pending_vfs.reset();
  vfs = std::move(frame->outer_vfs);
  path = std::move(frame->outer_path);
  path_editor.path_text = path;
  nav.restart(path);
  reset_folder_state();
  reselect = std::move(frame->reselect_name);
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
  stores.begin(inner, std::move(label), generation);
  loading = true;
  error.reset();
  return vfs_open_task(std::move(inner), generation);
}

PanelTask PanelState::open_search_results(VfsHandle results) {
  if (is_special() && !stores.nested.empty()) {
    NestedVfsFrame frame = std::move(*stores.leave());
    vfs = std::move(frame.outer_vfs);
    path = std::move(frame.outer_path);
    path_editor.path_text = path;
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
    runtime::log_debug("plimbar::panel", "folder listed",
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
  if (is_local() && m.folder_gone) {
    const std::string home = runtime::home_dir_or_root();
    if (!same_path(path, home)) return navigate_to(home);
  }
  loading = false;
  error = std::move(m.result.error());
  return {};
}

PanelTask PanelState::on_vfs_opened(msg::VfsOpened&& m) {
  auto answer = stores.update(std::move(m), path, vfs);
  if (auto* entered = std::get_if<EnteredStores::Entered>(&answer)) {
    vfs = std::move(entered->vfs);
    path = std::string(1, '/');  // a literal here trips a false -Wrestrict in GCC 12
    path_editor.path_text = path;
    nav.restart(path);
    reset_folder_state();
    reselect.reset();
    entries = std::move(entered->entries);
    loading = false;
    sort_entries();
    runtime::log_debug("plimbar::panel", "folder listed",
                       {{"path", path}, {"entries", std::to_string(entries.size())}});
    return {};
  }
  if (auto* failed = std::get_if<EnteredStores::Failed>(&answer)) {
    loading = false;
    if (failed->error) vfs_error = std::move(*failed->error);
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
    if (auto frame = stores.leave()) {
      vfs = std::move(frame->outer_vfs);
      ++location_token;
    }
    // The file is a local path: a listing opened from inside an archive or on a share goes
    // back to the local store, not into that store under the same path.
    if (!is_local()) {
      vfs = local_vfs;
      stores.nested.clear();
      ++location_token;
    }
    folder_sizes.clear();
    size_queue.clear();
    selection.range_anchor.reset();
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
