// Files dropped from other programs, file paths pasted from the clipboard and rows dragged from
// one panel to the other: all three end in App::paste_paths, which copies into a panel's folder.
#include <algorithm>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "app/paste_items.hpp"
#include "i18n/localizer.hpp"

namespace plimbar::app {

namespace {

// Everything a paste needs of the state, taken when it starts: the copy goes where the user
// aimed, even when the panel moves on before the items are ready.
struct PastePlan {
  plugin_host::VfsHandle src_vfs;
  plugin_host::VfsHandle dst_vfs;
  std::string folder;
  std::string suffix;
  Side side = LEFT;
  bool local = false;
};

msg::PasteReady paste_ready_for(const PastePlan& plan, const std::vector<std::string>& sources) {
  msg::PasteReady ready{paste_items(sources, plan.folder, plan.suffix), plan.src_vfs, plan.dst_vfs,
                        plan.side, plan.local};
  // A stat per item takes tens of milliseconds for thousands of files: done here, on the pool.
  if (plan.local) {
    ready.exists.reserve(ready.items.size());
    for (const auto& item : ready.items)
      ready.exists.push_back(local_target_exists(item.second));
  }
  return ready;
}

PastePlan plan_paste(const App& app, plugin_host::VfsHandle src, Side side) {
  const panel::PanelState& dst = app.panel(side);
  PastePlan plan;
  plan.local = src && is_local_vfs_id(src->scheme()) && dst.vfs && dst.vfs->scheme() == "file";
  plan.src_vfs = std::move(src);
  plan.dst_vfs = dst.vfs;
  plan.folder = dst.path;
  plan.suffix = i18n::tr("copy-suffix");
  plan.side = side;
  return plan;
}

}  // namespace

Side App::target_side() const {
  const float width = config.window_width;
  if (drop.pointer && width > 0.0f)
    return drop.pointer->first <= width * split_ratio ? LEFT : RIGHT;
  return active_side;
}

AppTask App::paste_paths(plugin_host::VfsHandle src, std::vector<std::string> paths, Side side) {
  if (paths.empty() || side > RIGHT) return {};
  // A file pasted into its own folder needs a free name, which takes a look at the disk.
  return AppTask::blocking(
      [plan = plan_paste(*this, std::move(src), side), paths = std::move(paths)]() -> AppMessage {
        return paste_ready_for(plan, paths);
      });
}

AppTask App::paste_ready(msg::PasteReady& m) {
  if (m.items.empty() || m.side > RIGHT) return {};
  if (m.local) {
    std::vector<ops::CopyItem> items;
    items.reserve(m.items.size());
    for (auto& [src, dst] : m.items)
      items.push_back(ops::CopyItem{std::move(src), std::move(dst), ops::ReplaceMode::Never});
    if (m.exists.size() == items.size())
      return queue_checked_transfer(false, std::move(items), m.exists, m.side, m.side);
    return queue_transfer(false, std::move(items), m.side, m.side);
  }
  // The job opens its own sessions of both stores when it starts.
  std::vector<ops::VfsTransferItem> items;
  items.reserve(m.items.size());
  for (auto& [src, dst] : m.items)
    items.push_back(
        {std::move(src), std::move(dst), m.src_vfs, m.dst_vfs, false, ops::ReplaceMode::Never});
  return check_transfer_targets(*this, std::move(items), m.side, m.side);
}

// The clipboard -----------------------------------------------------------------------------

AppTask App::clipboard_text(msg::ClipboardText& m) {
  if (!m.text) return {};
  // Each line is looked up on disk: a long clipboard or a hung mount must not stop the window.
  return AppTask::blocking([plan = plan_paste(*this, local_vfs, active_side),
                            text = std::move(*m.text)]() -> AppMessage {
    return paste_ready_for(plan, existing_paths_in(text));
  });
}

// Drops from other programs -------------------------------------------------------------------

AppTask App::drop_settled(std::uint64_t generation) {
  // A drop event still being checked settles the burst itself once its check is back.
  if (generation != drop.generation || drop.checks_running > 0 || drop.paths.empty()) return {};
  drop.file_hover = false;
  return paste_paths(local_vfs, std::exchange(drop.paths, {}), target_side());
}

// Rows dragged between the panels ---------------------------------------------------------------

AppTask App::pointer_released() {
  const RowDrag drag = std::exchange(drop.row_drag, RowDrag{});
  if (drag.phase == RowDragPhase::Idle || !drag.dragging) return {};
  const Side target = target_side();
  if (target == drag.source) return {};
  panel::PanelState& source = panel_mut(drag.source);
  std::vector<std::string> paths = source.selected_paths();
  source.selection.marked.clear();
  return paste_paths(source.vfs, std::move(paths), target);
}

}  // namespace plimbar::app
