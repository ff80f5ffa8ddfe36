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
};

}  // namespace plimbar::app
