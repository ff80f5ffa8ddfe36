#pragma once
// The steps of a copy or move between any two stores: measure, transfer (one batch request
// to an archive that adds local files, or item by item), then remove a move's sources.
#include <vector>

#include "ops/job.hpp"

namespace plimbar::ops {

// Blocking; run on the blocking pool. Sends Preparing, Totals and Progress events.
JobOutcome run_vfs_transfer(std::vector<VfsTransferItem> items, const EventSender& events,
                            const CancelFlag& cancel, const CancelFlag& quit);

}  // namespace plimbar::ops
