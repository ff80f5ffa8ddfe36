/*
 * Works out from the current state which event sources are wanted, and the text key that tells one
 * source from another. The list is built afresh on each call and nothing is remembered here, so a
 * source ends simply by its condition being false the next time.
 */
#include "app/app_subscription.hpp"

#include <fmt/format.h>

namespace plimbar::app {

std::string Subscription::identity() const {
  switch (kind) {
    case Kind::WindowEvents:
      return "events";
    case Kind::ReapTick:
      return "reap";
    case Kind::PointerTracking:
      return "pointer";
    case Kind::DrawerDrag:
      return "drawer-drag";
    case Kind::DriveWatch:
      return "drives";
    case Kind::FolderWatch:
      // Side and folder are both in the key: two sides showing one folder keep separate watches,
      // and a side that changes folder gets a new key.
      return fmt::format("watch:{}:{}", side, folder);
    case Kind::UpdateTick:
      return "update-progress";
    case Kind::InstanceListener:
      return "instance";
  }
  return "unknown";
}

std::vector<Subscription> subscriptions(const App& app, bool packaged_run) {
  using K = Subscription::Kind;
  std::vector<Subscription> out;
  out.push_back({K::WindowEvents, LEFT, {}});
  out.push_back({K::ReapTick, LEFT, {}});
  if (app.jobs.drawer_drag.dragging) out.push_back({K::DrawerDrag, LEFT, {}});
  out.push_back({K::DriveWatch, LEFT, {}});
  if (app.drop.file_hover || app.drop.row_drag.phase != RowDragPhase::Idle)
    out.push_back({K::PointerTracking, LEFT, {}});
  for (Side side : {LEFT, RIGHT}) {
    const auto& p = app.panel(side);
    if (p.vfs && p.vfs->scheme() == "file") out.push_back({K::FolderWatch, side, p.path});
  }
  if (app.self_update.installing) out.push_back({K::UpdateTick, LEFT, {}});
  if (app.config.single_instance && packaged_run) out.push_back({K::InstanceListener, LEFT, {}});
  return out;
}

}  // namespace plimbar::app
