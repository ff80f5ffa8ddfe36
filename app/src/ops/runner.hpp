#pragma once
// Runs one file job: a local copy or move, a transfer between stores, a local delete or
// move to the trash, a delete inside a store, or the creation of an archive. Ends every job
// with exactly one Finished event.
#include <expected>
#include <string>
#include <vector>

#include "ops/job.hpp"

namespace plimbar::ops {

// Blocking: run it on the blocking pool. Its last act is sending Finished on `events`.
void run_operation(OpRequest request, EventSender events, CancelFlag cancel, CancelFlag quit);

// The local copy of `Copy` jobs and of the fallback of `Move`.
JobOutcome run_local_copy(std::vector<CopyItem> items, const EventSender& events,
                          const CancelFlag& cancel, const CancelFlag& quit);

// The local delete (`permanent`) or move to the trash, reporting each path before its work.
std::expected<void, std::string> delete_paths_blocking(std::vector<std::string> paths,
                                                       bool permanent, CancelFlag cancel,
                                                       EventSender progress);

// The second half of a local move: removes each item's source, except the entries in `keep`
// (special files the copy could not carry over) and the folders that still hold them.
std::expected<void, std::string> remove_sources_blocking(std::vector<CopyItem> items,
                                                         CancelFlag cancel,
                                                         std::vector<std::string> keep = {});

// The short name of a request in log events.
std::string operation_name(const OpRequest& request);

}  // namespace plimbar::ops
