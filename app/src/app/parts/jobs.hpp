#pragma once
// The file jobs of the window: the running or just finished job, the jobs waiting behind it, the
// kept outcome, the id sequence, the transfers and the pack request held behind a question, the
// drawer's height drag and whether the quit under way waits for the running job.
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "app/app_message.hpp"
#include "app/job_records.hpp"

namespace plimbar::app {

struct Jobs {
  // The running or just finished job.
  std::optional<Job> running;
  std::deque<PendingJob> pending;
  // The finished job whose slot was emptied while `auto_close_progress` is off: the drawer keeps
  // showing its outcome until the next job starts or Cancel all dismisses it. It holds up no job.
  std::optional<Job> kept_outcome;
  // The id sequence of running and waiting jobs.
  std::uint64_t next_id = 0;
  // The transfer waiting for the answers of the open conflict question (at most one of the two),
  // and the pack request waiting for its symbolic-link scan.
  std::optional<ParkedCopy> parked_copy;
  std::optional<ParkedVfsTransfer> parked_transfer;
  std::optional<ParkedRequest> parked_request;
  DrawerDrag drawer_drag;
  // The quit under way ends once the running job is done.
  bool quit_after = false;

  // The drawer's buttons: drop a waiting job, cancel the running one, cancel all.
  using Message = std::variant<msg::DequeueJob, msg::CancelJob, msg::CancelAllJobs>;
  void update(const Message& message);
};

}  // namespace plimbar::app
