#pragma once
// The records every file job shares: the request, the two stop flags, the events a running
// job reports, and small helpers for progress throttling, display names and log events.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <plimbar_posix/replacer.hpp>

#include "plugin_host/bounded_queue.hpp"
#include "plugin_host/cancel_flag.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::ops {

using plugin_host::CancelFlag;
using plugin_host::PackEntry;
using plugin_host::VfsHandle;
// Whether a copy, move or rename may replace an entry already at its destination: the one
// name for that choice, from the copy engines down to the file replacer.
using posix::ReplaceMode;

struct CopyItem {
  std::string src;
  std::string dst;  // the full destination path, not the destination folder
  ReplaceMode replace = ReplaceMode::Never;
};

struct VfsTransferItem {
  std::string src;
  std::string dst;
  VfsHandle src_vfs;
  VfsHandle dst_vfs;  // the same handle as src_vfs when both sides are one store
  bool is_move = false;
  ReplaceMode replace = ReplaceMode::Never;
};

namespace request {
struct Copy {
  std::vector<CopyItem> items;
};
struct Move {
  std::vector<CopyItem> items;
};
struct VfsTransfer {
  std::vector<VfsTransferItem> items;
};
struct Delete {
  std::vector<std::string> paths;
  bool permanent = false;  // false: move to the trash
};
struct VfsDelete {
  std::vector<std::string> paths;
  VfsHandle vfs;
};
struct Pack {
  std::string archive;
  std::vector<PackEntry> entries;
  plugin_host::PackOptions options;
  VfsHandle packer;
  std::uint64_t file_count = 0;  // files total to report; 0 means the number of entries
};
}  // namespace request

using OpRequest = std::variant<request::Copy, request::Move, request::VfsTransfer, request::Delete,
                               request::VfsDelete, request::Pack>;

// Both false at a job's start. `quit` is set only when the application quits while the job
// runs, always together with `cancel`.
struct JobFlags {
  CancelFlag cancel;
  CancelFlag quit;
};

namespace outcome {
struct Done {
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
}  // namespace outcome
using JobOutcome = std::variant<outcome::Done, outcome::Error, outcome::Cancelled>;

namespace event {
struct Preparing {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Preparing&) const = default;
};
struct Totals {
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 0;
  bool operator==(const Totals&) const = default;
};
struct Progress {
  std::string current;
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
  bool operator==(const Progress&) const = default;
};
struct Finished {
  JobOutcome outcome;
  bool operator==(const Finished&) const = default;
};
}  // namespace event
using JobEvent = std::variant<event::Preparing, event::Totals, event::Progress, event::Finished>;

// The job's event channel and the blocking-step queue both hold 64 records; a send waits
// while full and is dropped once the receiver is gone.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 64;
using EventSender = plugin_host::QueueSender<JobEvent>;
using EventReceiver = plugin_host::QueueReceiver<JobEvent>;
inline std::pair<EventSender, EventReceiver> make_event_channel() {
  return plugin_host::make_bounded_queue<JobEvent>(EVENT_CHANNEL_CAPACITY);
}

using ProgressStamp = std::chrono::steady_clock::time_point;
// 100 ms before now, so that the first `progress_due` passes at once.
ProgressStamp progress_start_stamp();
// True (and the stamp moved to now) when at least 50 ms have passed since the stamp.
bool progress_due(ProgressStamp& stamp);
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{50};

// The final component of a path, byte for byte, or "?" when it has none.
std::string item_name(std::string_view path);

// The progress callback handed to pack and add_local: each report becomes a Progress event
// (current = message, files_done = done), dropped when the channel is full. Never waits.
plugin_host::ProgressCallback forward_progress(EventSender sender);

void log_file_done(std::string_view op, std::string_view file, std::uint64_t bytes,
                   std::chrono::nanoseconds elapsed);
void log_batch_done(std::string_view op, std::uint64_t files, std::chrono::nanoseconds elapsed,
                    std::string_view scheme);

// `elapsed_ms` and `mb_per_s` of the file-done event.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);
double mib_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace plimbar::ops
