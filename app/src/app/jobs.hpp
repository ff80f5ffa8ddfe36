#pragma once
// File jobs in the application: requests become jobs run one at a time, each through a stream of
// its runner's events; destinations are checked before a transfer is queued, and transfers with
// existing destinations wait for the user's answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace plimbar::app {

// How long a finished job's outcome stays in the drawer when no job waits.
inline constexpr std::chrono::seconds JOB_OUTCOME_SHOWN{5};

// Splits the request into one job per top-level item (a pack stays whole); the first starts at
// once when no job runs (a finished one is replaced), the others wait. Returns the started job's
// stream.
[[nodiscard]] AppTask enqueue_jobs(App& app, ops::OpRequest request, std::uint8_t reload_first,
                                   std::uint8_t reload_second);
// Makes the request the running job under a fresh id and returns its stream.
[[nodiscard]] AppTask start_job(App& app, ops::OpRequest request, std::uint8_t reload_first,
                                std::uint8_t reload_second);
// The stream of one job: runs the request on its own thread and delivers its events as
// JobProgress with `id`, through a channel of 64 events (a slow window slows the runner).
[[nodiscard]] AppTask run_job_stream(ops::OpRequest request, ops::JobFlags flags, std::uint64_t id);

// How often the drawer hears of progress at most: a copy of many small files reports every file,
// far more often than a window can show.
inline constexpr std::chrono::milliseconds JOB_PROGRESS_FORWARD_INTERVAL{50};
// Hands the job's events to `emit` in order until every sender is gone or `emit` answers false.
// A Progress arriving within `interval` of the last one handed on waits, and is replaced by a
// newer one; the one waiting goes out once the interval has passed, before any other event, and
// at the end: what the drawer shows is never older than `interval`, and its last Progress before
// Finished is the runner's last.
void forward_job_events(ops::EventReceiver& receiver, std::chrono::milliseconds interval,
                        const std::function<bool(ops::JobEvent)>& emit);

// The localized label of a request ("Copy a.txt").
std::string job_label(const ops::OpRequest& request);
// The handle a background job uses for a store: a session of its own when the store offers one,
// so that a long job does not hold up the panel's; else the same handle.
plugin_host::VfsHandle job_vfs(const plugin_host::VfsHandle& vfs);
// The job handles of a transfer's two ends: one session for both when they are one store.
std::pair<plugin_host::VfsHandle, plugin_host::VfsHandle> transfer_vfs_pair(
    const plugin_host::VfsHandle& src, const plugin_host::VfsHandle& dst);
// Stores whose paths are local paths: the local disk, search results and the trash.
bool is_local_vfs_id(std::string_view id);
// The name a copy or move of `path` takes in its destination folder: its file name, and for an
// item of the trash listing the name it had before it went to the trash.
std::string transfer_name(const plugin_host::VfsHandle& vfs, const std::string& path);

// Queues the parked pack request, if any.
[[nodiscard]] AppTask enqueue_pending_request(App& app);

// The existence check before a transfer between stores is queued: a task on the pool that ends
// in TransferTargetsChecked.
[[nodiscard]] AppTask check_transfer_targets(App& app, std::vector<ops::VfsTransferItem> items,
                                             std::uint8_t reload_first, std::uint8_t reload_second);
// Stats every destination in order. A destination counts as free only when its store says it
// is not there; any other failure leaves it unknown, and it is asked about like an existing one.
msg::TransferTargetsChecked check_remote_targets(std::vector<ops::VfsTransferItem> items,
                                                 std::uint8_t reload_first,
                                                 std::uint8_t reload_second);
// The check of local destinations: one that can be read (following links) exists.
msg::TransferTargetsChecked check_local_targets(std::vector<ops::VfsTransferItem> items,
                                                std::uint8_t reload_first,
                                                std::uint8_t reload_second);
// Whether a local path exists, following symbolic links (a dangling link is free).
bool local_target_exists(const std::string& path);

// The question about the first remaining conflict of a park (at least one remains).
ConflictDialog conflict_dialog_first(const ParkedCopy& park);
ConflictDialog conflict_dialog_next(const ParkedVfsTransfer& park);

}  // namespace plimbar::app
