// Folder-change reloads, the drive list, mounting and ejecting, and the trash listing.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/app_state.hpp"
#include "i18n/localizer.hpp"
#include "runtime/logging.hpp"
#include "vfs/results_vfs.hpp"
#include "vfs/trash.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app";

// The throttle window: `watch_debounce_secs`, 0 counting as 1.
std::chrono::seconds debounce_window(std::uint64_t secs) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, 1'000'000'000));
}

// Creates `dir` and its missing parents, each private to the user (the trash holds the names
// of what was deleted); errors are left to the listing.
void make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
  make_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

// Folder changes ------------------------------------------------------------------------------

AppTask App::fs_changed(Side side) {
  auto& t = refresh_throttles[side];
  const auto d = debounce_window(config.watch_debounce_secs);
  const auto at = now();
  if (!t.last_refresh ||
      std::chrono::duration_cast<std::chrono::seconds>(at - *t.last_refresh) >= d) {
    t.last_refresh = at;
    t.pending = false;
    return reload_panels({side});
  }
  if (t.pending) return {};  // the trailing reload is already scheduled
  t.pending = true;
  const std::uint64_t generation = ++t.generation;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - (at - *t.last_refresh));
  return AppTask::delayed(left, AppMessage{msg::FsRefreshDue{side, generation}});
}

AppTask App::fs_refresh_due(Side side, std::uint64_t generation) {
  auto& t = refresh_throttles[side];
  if (generation != t.generation || !t.pending) return {};
  t.pending = false;
  t.last_refresh = now();
  return reload_panels({side});
}

// Drives ------------------------------------------------------------------------------------

AppTask App::refresh_drives_task() {
  const std::uint64_t sequence = ++drives.sequence;
  return AppTask::blocking([sequence]() -> AppMessage {
    std::vector<drives::Drive> list;
    try {
      list = drives::list_drives();
    } catch (const std::exception& e) {
      log_warn(TARGET, "drive list failed", {{"error", e.what()}});
    }
    return msg::DrivesListed{std::move(list), sequence};
  });
}

std::vector<Side> App::sides_with_missing_folder() const {
  std::vector<Side> out;
  for (Side side : {LEFT, RIGHT}) {
    const auto& p = panel(side);
    std::error_code ec;
    if (p.vfs && p.vfs->scheme() == "file" && !std::filesystem::is_directory(p.path, ec))
      out.push_back(side);
  }
  return out;
}

AppTask App::drives_listed(msg::DrivesListed& m) {
  // A slow refresh that started before the one shown would bring back what has changed since
  // (an ejected drive, say).
  if (m.sequence < drives.shown_sequence) return {};
  drives.shown_sequence = m.sequence;
  drives.list = std::move(m.drives);
  std::vector<AppTask> tasks;
  // Only a list that started after the mount ended can show the mounted drive.
  if (drives.pending_mount && m.sequence > drives.pending_mount->after_sequence) {
    const PendingMount pending = std::move(*drives.pending_mount);
    drives.pending_mount.reset();
    auto it = std::find_if(drives.list.begin(), drives.list.end(), [&](const drives::Drive& d) {
      return d.device == pending.device && d.mount_point;
    });
    if (it != drives.list.end())
      tasks.push_back(on_panel_message(pending.side, panel::msg::NavigateLocal{*it->mount_point}));
  }
  for (Side side : sides_with_missing_folder())
    tasks.push_back(reload_panels({side}));
  return AppTask::batch(std::move(tasks));
}

AppTask App::start_drive_action(Side side, bool eject, std::string device) {
  if (drives.action_device) return {};  // one at a time; no queue
  drives.action_device = device;
  return AppTask::blocking([side, eject, device = std::move(device)]() -> AppMessage {
    drives::DriveOutcome outcome{std::nullopt};
    try {
      outcome = drives::drive_action(
          device, eject ? drives::DriveAction::Eject : drives::DriveAction::Mount);
    } catch (const std::exception& e) {
      outcome = plimbar::unexpected(std::string(e.what()));
    }
    return msg::DriveActionDone{std::move(outcome), device, side, eject};
  });
}

AppTask App::drive_action_done(msg::DriveActionDone& m) {
  drives.action_device.reset();
  const std::uint64_t ended_at = drives.sequence;
  std::vector<AppTask> tasks;
  tasks.push_back(refresh_drives_task());
  if (!m.outcome) {
    dialogs.current =
        AlertDialog{i18n::tr(m.eject ? "alert-drive-eject-failed" : "alert-drive-mount-failed"),
                    m.outcome.error()};
  } else if (!m.eject && m.side <= RIGHT) {
    if (*m.outcome)
      tasks.push_back(on_panel_message(m.side, panel::msg::NavigateLocal{**m.outcome}));
    else
      drives.pending_mount = PendingMount{m.side, m.device, ended_at};
  }
  return AppTask::batch(std::move(tasks));
}

// Trash -------------------------------------------------------------------------------------

AppTask App::open_trash(Side side) {
  const std::filesystem::path files = vfs::home_trash_files_dir();
  make_private_dirs(files);
  make_private_dirs(files.parent_path() / "info");
  // The home trash only, read off the GUI thread: the trash folders of other mounts are not
  // looked into, so a hung or slow mount cannot stop the window.
  const auto& tabs = tab_list(side);
  return AppTask::blocking([side, tab_key = tabs.key_at(tabs.active_index()),
                            token = panel(side).location_token]() -> AppMessage {
    auto listing = vfs::list_trash({});
    return msg::TrashListed{side, std::move(listing.entries), listing.denied, tab_key, token};
  });
}

AppTask App::trash_listed(msg::TrashListed& listed) {
  if (listed.side > RIGHT) return {};
  // The user moved on (another tab, another folder) meanwhile: the panel stays there.
  const auto& tabs = tab_list(listed.side);
  if (tabs.key_at(tabs.active_index()) != listed.tab_key ||
      panel(listed.side).location_token != listed.location_token)
    return {};
  if (listed.denied && listed.entries.empty()) {
    dialogs.current =
        AlertDialog{i18n::tr("alert-trash-denied"), i18n::tr("alert-trash-denied-body")};
    return {};
  }
  auto results = std::make_shared<vfs::ResultsVfs>(std::move(listed.entries), "trash");
  return panel_task(panel_mut(listed.side).open_search_results(std::move(results)), listed.side);
}

}  // namespace plimbar::app
