#pragma once
// The multi-rename and synchronize dialogs' side of the application: the rename options and
// plan of a dialog record, the comparison rows of two listings, and what a confirmed dialog
// hands to the store or the job queue.
#include <string>
#include <utility>
#include <vector>

#include "app/app_message.hpp"
#include "app/dialog.hpp"
#include "multirename/multirename.hpp"
#include "ops/job.hpp"

namespace plimbar::app {

// The form of the dialog's texts: the counter fields trimmed and read as decimal integers (a
// sign allowed for start and step), 1 when a field does not read as one.
multirename::RenameForm build_rename_options(const dlg::MultiRename& d);
// The plan of the dialog as it stands: one row per entry.
std::vector<multirename::RenameRow> multi_rename_rows(const dlg::MultiRename& d);
// The (from, to) paths of the rows that rename: no conflict and a new name, in row order.
std::vector<std::pair<std::string, std::string>> rename_pairs(
    const std::string& folder, const std::vector<multirename::RenameRow>& rows);
// The batch as a background task ending in the re-listing of `folder` on `side`.
AppTask multi_rename_task(plugin_host::VfsHandle vfs,
                          std::vector<std::pair<std::string, std::string>> pairs,
                          std::string folder, Side side);

// The comparison of the files of two listings (folders left out): its rows by size or by size
// and time, and beside each row its status under either mode.
struct SyncComparison {
  std::vector<SyncRow> rows;
  std::vector<SyncModeStatuses> mode_statuses;
};
SyncComparison compare_entries(const std::vector<plugin_host::VfsEntry>& left,
                               const std::vector<plugin_host::VfsEntry>& right, bool compare_time);
// Switches the dialog's comparison mode: each row takes its status under that mode and the
// direction that status proposes.
void set_sync_mode(dlg::Synchronize& d, bool compare_time);
// One copy per row with a direction, through the two ends' handles; targets are overwritten.
std::vector<ops::VfsTransferItem> sync_transfer_items(const dlg::Synchronize& d,
                                                      const plugin_host::VfsHandle& left,
                                                      const plugin_host::VfsHandle& right);

}  // namespace plimbar::app
