#pragma once
// Folder sizes: at most one batch per side, numbered from one counter across both sides.
#include <array>
#include <cstdint>
#include <optional>

#include "ops/folder_sizes.hpp"

namespace plimbar::app {

struct FolderSizeBatches {
  std::array<std::optional<ops::SizeScan>, 2> queues;
  std::uint64_t batch_counter = 0;
  // Per side, where among the panel's entries the folder of the last result stood: results
  // come in the order the folders were asked for, mostly the order shown, so the next one is
  // looked for from there.
  std::array<std::size_t, 2> last_place{};
};

}  // namespace plimbar::app
