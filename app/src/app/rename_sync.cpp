/*
 * Connects the multi-rename and synchronize dialogs with the code that plans and runs their work.
 * For a rename, the dialog's texts become a form, the form a plan of rows, and the rows without
 * conflict the path pairs a background task works through. For a synchronize, two listings become
 * rows that carry a status and a direction, the mode switch rewrites both from statuses worked out
 * beforehand, and the directions decide which copies are made.
 */
#include "app/rename_sync.hpp"

#include <algorithm>
#include <charconv>

#include "compare/compare.hpp"
#include "panel/panel_path.hpp"

namespace plimbar::app {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // Past this check some other character exists, so find_last_not_of below cannot return npos.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// A whole decimal number of type T; `signed_ok` allows one leading "+" or "-".
template <class T>
T number_or_one(std::string_view text, bool signed_ok) {
  std::string_view t = trimmed(text);
  const bool plus = signed_ok && t.starts_with('+');
  // from_chars does not accept a leading "+", so it is taken off here. `plus` is remembered so
  // that "+-5" is refused instead of being read as -5.
  if (plus) t.remove_prefix(1);
  // from_chars reads a leading "-" itself; no other sign is taken.
  if (t.empty() || t.starts_with('+') || (t.starts_with('-') && (plus || !signed_ok))) return 1;
  T value = 1;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text has to be used up: "12x" stops early and gives 1, and a number too large for T
  // reports an error and gives 1 as well.
  if (ec != std::errc{} || end != t.data() + t.size()) return 1;
  return value;
}

}  // namespace

multirename::RenameForm build_rename_options(const dlg::MultiRename& d) {
  multirename::RenameForm form;
  form.name_template = d.name_template;
  form.ext_template = d.ext_template;
  form.search = d.search;
  form.replace = d.replace;
  form.start = number_or_one<std::int64_t>(d.counter_start, true);
  form.step = number_or_one<std::int64_t>(d.counter_step, true);
  form.digits = number_or_one<std::uint64_t>(d.counter_digits, false);
  // The range is checked before the cast, so a number above 4 falls back to None and does not
  // become an enum value without a name.
  form.case_mode = d.case_mode <= 4 ? static_cast<multirename::CaseMode>(d.case_mode)
                                    : multirename::CaseMode::None;
  return form;
}

std::vector<multirename::RenameRow> multi_rename_rows(const dlg::MultiRename& d) {
  std::vector<multirename::RenameInput> inputs;
  inputs.reserve(d.entries.size());
  for (const auto& e : d.entries)
    inputs.push_back({e.name, e.mtime});
  return multirename::multi_rename_plan(inputs, build_rename_options(d), d.folder);
}

// The plan has a row for every entry, so unchanged names are left out here, or a file would be
// renamed to itself.
std::vector<std::pair<std::string, std::string>> rename_pairs(
    const std::string& folder, const std::vector<multirename::RenameRow>& rows) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : rows)
    if (!row.conflict && row.new_name != row.old_name)
      pairs.emplace_back(panel::path_join(folder, row.old_name),
                         panel::path_join(folder, row.new_name));
  return pairs;
}

AppTask multi_rename_task(plugin_host::VfsHandle vfs,
                          std::vector<std::pair<std::string, std::string>> pairs,
                          std::string folder, Side side) {
  return AppTask::blocking([vfs = std::move(vfs), pairs = std::move(pairs),
                            folder = std::move(folder), side]() mutable -> AppMessage {
    auto done = multirename::run_multi_rename(vfs, pairs, folder, side);
    // Only the folder is used from the result, so the panel is listed again however many of the
    // renames went through.
    return msg::Panel{side, panel::msg::NavigateTo{std::move(done.folder)}};
  });
}

// Works out the status under both modes while the listings are at hand, so that set_sync_mode can
// switch later without them.
SyncComparison compare_entries(const std::vector<plugin_host::VfsEntry>& left,
                               const std::vector<plugin_host::VfsEntry>& right, bool compare_time) {
  const auto mode = compare_time ? compare::SyncMode::NameSizeTime : compare::SyncMode::NameSize;
  SyncComparison out;
  // At most one row per entry: no regrowth, and pages never written cost nothing.
  out.rows.reserve(left.size() + right.size());
  out.mode_statuses.reserve(left.size() + right.size());
  compare::match_listings(left, right, mode, [&](const compare::SyncMatch& m) {
    const bool on_left = m.left != compare::SyncMatch::NONE;
    const bool on_right = m.right != compare::SyncMatch::NONE;
    SyncRow& row = out.rows.emplace_back();
    // A row stands for a file on at least one side; the index of a missing side is NONE and must
    // not be used to read its listing.
    row.name = on_left ? left[m.left].name : right[m.right].name;
    row.on_left = on_left;
    row.on_right = on_right;
    row.direction = static_cast<std::uint8_t>(m.direction);
    row.left_size = on_left ? left[m.left].size : 0;
    row.right_size = on_right ? right[m.right].size : 0;
    row.status = static_cast<std::uint8_t>(m.status);
    // The other mode differs only where both sides hold the file.
    SyncModeStatuses statuses{row.status, row.status};
    if (on_left && on_right) {
      const auto& l = left[m.left];
      const auto& r = right[m.right];
      const auto other =
          compare_time ? compare::SyncMode::NameSize : compare::SyncMode::NameSizeTime;
      // Slot 0 is the status by size, slot 1 the one by size and time. With `compare_time` on, the
      // row's own status stays in slot 1 and the size-only one is computed for slot 0.
      statuses[compare_time ? 0 : 1] =
          static_cast<std::uint8_t>(compare::both_status(l.size, l.mtime, r.size, r.mtime, other));
    }
    out.mode_statuses.push_back(statuses);
  });
  return out;
}

// Every direction is set anew from the status, so a direction the row had before the switch is
// lost.
void set_sync_mode(dlg::Synchronize& d, bool compare_time) {
  d.compare_time = compare_time;
  // The two lists belong together by index; the shorter one bounds the loop so that neither is
  // read past its end.
  const std::size_t n = std::min(d.rows.size(), d.mode_statuses.size());
  for (std::size_t i = 0; i < n; ++i) {
    SyncRow& row = d.rows[i];
    row.status = d.mode_statuses[i][compare_time ? 1 : 0];
    row.direction = static_cast<std::uint8_t>(
        compare::default_direction(static_cast<compare::SyncStatus>(row.status)));
  }
}

// Direction 0 copies left to right and 1 right to left; a row with another value yields no item.
// Paths and handles are swapped together, since each path is only valid with the handle of its own
// side.
std::vector<ops::VfsTransferItem> sync_transfer_items(const dlg::Synchronize& d,
                                                      const plugin_host::VfsHandle& left,
                                                      const plugin_host::VfsHandle& right) {
  std::vector<ops::VfsTransferItem> items;
  for (const auto& row : d.rows) {
    const std::string l = panel::path_join(d.left_path, row.name);
    const std::string r = panel::path_join(d.right_path, row.name);
    // A direction whose source side has no file copies nothing.
    if (row.direction == 0 && row.on_left)
      items.push_back({l, r, left, right, false, ops::ReplaceMode::Replace});
    else if (row.direction == 1 && row.on_right)
      items.push_back({r, l, right, left, false, ops::ReplaceMode::Replace});
  }
  return items;
}

}  // namespace plimbar::app
