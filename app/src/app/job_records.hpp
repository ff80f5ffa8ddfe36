#pragma once
// The application's records of file jobs: the job shown in the drawer, the jobs waiting behind
// it, the transfers held while the user answers a conflict question, and the drawer's height
// drag. The update step owns them; nothing here runs anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/job.hpp"
#include "panel/panel_tabs.hpp"

namespace plimbar::app {

// The side byte of a job's second panel to reload when it has none.
inline constexpr std::uint8_t NO_SIDE = 2;

enum class JobPhase : std::uint8_t { Preparing, Running };

// The running job, or the one that has just finished (its outcome is set) while the drawer still
// shows it.
struct Job {
  std::uint64_t id = 0;
  JobPhase phase = JobPhase::Running;
  std::string label;
  std::string current;  // the item being worked on
  std::optional<ops::JobOutcome> outcome;
  ops::CancelFlag cancel;
  ops::CancelFlag quit;
  // Found so far while the job counts its work.
  std::uint64_t files_counted = 0;
  std::uint64_t bytes_counted = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint8_t reload_first = 0;
  std::uint8_t reload_second = NO_SIDE;

  bool finished() const { return outcome.has_value(); }
  // Bytes when the job knows its byte total, else files, else 0; within 0 to 1.
  double fraction() const;
};

// A job waiting in the queue. Its id names it while it waits (the drawer removes it by that id);
// it gets a new id when it starts.
struct PendingJob {
  std::uint64_t id = 0;
  std::string label;
  ops::OpRequest request;  // one top-level item, or a whole pack
  std::uint8_t reload_first = 0;
  std::uint8_t reload_second = NO_SIDE;
};

// One transfer item with whether its destination already exists.
struct TargetCheck {
  ops::VfsTransferItem item;
  bool exists = false;
};

// A local copy or move waiting for the answers to its conflicts.
struct ParkedCopy {
  std::vector<ops::CopyItem> ok;
  std::vector<ops::CopyItem> conflicts;  // the first is the one being asked about
  std::uint64_t total = 0;
  bool is_move = false;
  std::uint8_t reload_first = 0;
  std::uint8_t reload_second = NO_SIDE;
};

// A transfer between stores waiting for the answers to its conflicts.
struct ParkedVfsTransfer {
  std::vector<ops::VfsTransferItem> ok;
  std::vector<ops::VfsTransferItem> conflicts;
  std::uint64_t total = 0;
  std::uint8_t reload_first = 0;
  std::uint8_t reload_second = NO_SIDE;
};

// A pack request held while its selection is scanned for symbolic links and, when some are
// found, while the user is asked about them.
struct ParkedRequest {
  ops::OpRequest request;
  std::uint8_t side = 0;
  // The token of the scan started for this request: a scan result carrying another token
  // belongs to a request that was replaced or dropped.
  std::uint64_t token = 0;
};

// The drawer's height drag: the first pointer move only sets the anchor.
struct DrawerDrag {
  bool dragging = false;
  bool anchored = false;
  float anchor_y = 0;
  float start_height = 0;
};

inline constexpr float DRAWER_MIN_HEIGHT = 48.0f;
inline constexpr float DRAWER_MAX_HEIGHT = 800.0f;

}  // namespace plimbar::app
