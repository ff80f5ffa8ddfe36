#pragma once
// The outside sources the window listens to, as a pure function of the state. Each entry has an
// identity; the window keeps a source running while an entry with its identity is returned,
// starts the new ones and stops the ones no longer returned.
#include <chrono>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace plimbar::app {

inline constexpr std::chrono::seconds REAP_INTERVAL{30};
inline constexpr std::chrono::milliseconds UPDATE_PROGRESS_INTERVAL{120};

struct Subscription {
  enum class Kind {
    WindowEvents,      // keys, modifiers, resize, close request, focus loss, file drops
    ReapTick,          // every REAP_INTERVAL: ReapTick
    PointerTracking,   // while files hover or rows are dragged: PointerMoved, PointerReleased
    DrawerDrag,        // while the drawer's height is dragged: DrawerDragMove, DrawerDragEnd
    DriveWatch,        // block devices under /dev and the mount table: DrivesChanged
    FolderWatch,       // one local folder of one side: FsChanged
    UpdateTick,        // while an update downloads: UpdateProgressTick
    InstanceListener,  // later launches asking this one to show itself: RaiseWindow
  };
  Kind kind = Kind::WindowEvents;
  Side side = LEFT;
  std::string folder;

  // What the window compares between two calls.
  std::string identity() const;
  bool operator==(const Subscription&) const = default;
};

std::vector<Subscription> subscriptions(const App& app, bool packaged_run);

}  // namespace plimbar::app
