#pragma once
// The panel's background work: listings, the root listing of a store being entered, the
// completion listing and the two timers. Each task takes its own copies (the store handle is
// shared), so a panel that moves on or closes meanwhile is not affected; answers are matched
// against the panel by token or generation.
#include <chrono>
#include <cstdint>
#include <string>

#include "panel/panel_state.hpp"

namespace plimbar::panel {

inline constexpr std::chrono::milliseconds COMPLETION_DEBOUNCE{180};
inline constexpr std::chrono::milliseconds QUICK_FIND_EXPIRY{1200};

PanelTask listing_task(VfsHandle vfs, std::string path, std::uint64_t token);
PanelTask vfs_open_task(VfsHandle vfs, std::uint64_t generation);
PanelTask completion_list_task(VfsHandle vfs, std::string folder, std::string prefix,
                               std::uint64_t token);
PanelTask completion_debounce_task(std::uint64_t token);
PanelTask quick_find_expiry_task(std::uint64_t token);

}  // namespace plimbar::panel
