// The update step: one message at a time changes the state and returns the next work.
#include <algorithm>
#include <string_view>
#include <thread>
#include <type_traits>

#include <plimbar/overloaded.hpp>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "app/pack.hpp"
#include "runtime/logging.hpp"
#include "single_instance/single_instance.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app";
}  // namespace

// Takes the message by value so that the handlers reached through dispatch() can move its contents
// out. The follow-up checks run after the handler because they judge the state it left behind,
// such as a dialog it has just closed or replaced.
AppTask App::update(AppMessage message) {
  AppTask task = dispatch(message);
  check_folder_size_batches();
  // A parked transfer lives only as long as its conflict question: once the question is
  // closed or replaced by another dialog, no later answer may reach the transfer.
  if ((jobs.parked_copy || jobs.parked_transfer) &&
      !(dialogs.current && std::holds_alternative<ConflictDialog>(*dialogs.current))) {
    jobs.parked_copy.reset();
    jobs.parked_transfer.reset();
  }
  return task;
}

// Every AppMessage kind has its own handler here: a kind without one does not compile.
AppTask App::dispatch(AppMessage& message) {
  return std::visit(
      Overloaded{
          [this](msg::Panel& m) -> AppTask {
            // The click is rewritten before the panel sees it: with shift held it becomes a range
            // click that carries the ctrl state along, and no row drag is armed.
            if (auto* click = std::get_if<panel::msg::RowClicked>(&m.message);
                click && modifiers.shift) {
              // The new message is built from click->row before the assignment replaces the
              // variant's content. After this line `click` points at a value that is gone and must
              // not be read.
              m.message = panel::msg::RowRangeClicked{click->row, modifiers.ctrl};
            } else if (click && m.side <= RIGHT) {
              // A plain row click may start a drag of the side's selection.
              drop.row_drag = RowDrag{RowDragPhase::Armed, {0.0f, 0.0f}, m.side, false};
            }
            return on_panel_message(m.side, std::move(m.message));
          },
          [this](msg::Command& m) { return run_command(std::move(m.command)); },
          [this](msg::KeyPressed& m) { return key_pressed(m); },
          [this](msg::ModifiersChanged& m) -> AppTask {
            // Kept as state because a row click consults it later, in the panel handler above.
            modifiers = m.modifiers;
            // A range anchor lasts only while shift is held. The anchors of all tabs are cleared,
            // not just those of the shown ones, so that a tab selected later does not extend a
            // range begun under an earlier press.
            if (!modifiers.shift) {
              for (auto& list : tabs)
                for (auto& p : list->tabs())
                  p.selection.range_anchor.reset();
            }
            return {};
          },
          [this](msg::PaneResized& m) -> AppTask {
            // The live ratio and the one in the config are set together, so the next save writes
            // what is on screen. Calling the save for every resize step is cheap, since requests
            // made while one is pending are merged.
            split_ratio = m.ratio;
            config.split_ratio = m.ratio;
            return save_config_task();
          },
          [this](msg::WindowResized& m) -> AppTask {
            config.window_width = m.width;
            config.window_height = m.height;
            return save_config_task();
          },
          [this](msg::ConfigSaved& m) -> AppTask {
            if (m.error) {
              log_warn(TARGET, "failed to save config", {{"error", *m.error}});
              // ConfigSaveDue records the settings as saved before the write has finished. Without
              // this reset, its comparison would take the failed settings for written ones and
              // skip them.
              last_saved.reset();  // the next change tries again
            }
            return {};
          },
          [this](msg::Dialog& m) { return handle_dialog_message(std::move(m.message)); },
          [this](msg::SearchEvent& m) -> AppTask {
            search_events(m);
            return {};
          },
          [this](msg::AttributesDone& m) { return attributes_applied(std::move(m)); },
          [this](msg::UnlockResult& m) { return unlock_result(m); },
          [this](msg::ShareSecretLoaded& m) { return share_secret_loaded(m); },
          [](msg::CredentialStoreDone&) -> AppTask { return {}; },
          [this](msg::LocationOpened& m) { return location_opened(m); },
          [this](msg::TrashListed& m) { return trash_listed(m); },
          [this](msg::PluginBinaryChosen& m) { return plugin_binary_chosen(m); },
          [this](msg::PluginInstallDone& m) { return plugin_install_done(m); },
          [this](msg::SelectTab& m) { return select_tab(m.side, m.index); },
          [this](msg::CloseTab& m) { return close_tab(m.side, m.index); },
          [this](msg::TabActivated& m) -> AppTask {
            if (m.side > RIGHT) return {};
            // The tab is named by its key and its index is looked up only now, as tabs may have
            // been closed since the message was made. A key no longer in the list gives no index,
            // and nothing happens.
            auto index = tab_list(m.side).index_of_key(m.entry);
            return index ? select_tab(m.side, *index) : AppTask{};
          },
          [this](msg::TabCloseRequested& m) -> AppTask {
            if (m.side > RIGHT) return {};
            auto index = tab_list(m.side).index_of_key(m.entry);
            return index ? close_tab(m.side, *index) : AppTask{};
          },
          [this](msg::ShellLineChanged& m) -> AppTask {
            shell_line = std::move(m.text);
            return {};
          },
          [this](msg::ShellInsertCursorPath&) { return shell_insert_cursor_path(); },
          [this](msg::ShellLineSubmit&) { return shell_line_submit(); },
          [this](msg::ShellFinished& m) { return shell_finished(std::move(m)); },
          [this](msg::EditFile& m) { return edit_file(std::move(m)); },
          [this](msg::FolderSizeMeasured& m) { return folder_size_measured(std::move(m)); },
          [this](msg::FileSniffed& m) { return file_sniffed(std::move(m)); },
          [this](msg::ReloadSide& m) -> AppTask {
            if (m.side > RIGHT) return {};
            return reload_panels({m.side});
          },
          [this](msg::ReapTick&) -> AppTask {
            // Reaping runs as a blocking job off the update step. It captures the hosts pointer
            // instead of `this`, so the job does not reach into the App; ReapFinished exists
            // because a job has to return some message.
            return AppTask::blocking([hosts = plugins.hosts]() -> AppMessage {
              plugin_host::reap_idle_plugins(*hosts);
              return msg::ReapFinished{};
            });
          },
          [](msg::ReapFinished&) -> AppTask { return {}; },
          [this](msg::JobProgress& m) { return job_progress(m.job_id, std::move(m.event)); },
          [this](msg::JobDone& m) { return job_done(m.job_id); },
          [this](msg::JobEnded& m) { return job_ended(m.job_id); },
          [this](msg::DequeueJob& m) -> AppTask {
            jobs.update(m);
            return {};
          },
          [this](msg::CancelJob& m) -> AppTask {
            jobs.update(m);
            return {};
          },
          [this](msg::CancelAllJobs& m) -> AppTask {
            jobs.update(m);
            return {};
          },
          [this](msg::DrawerDragStart&) -> AppTask {
            // The start message gives no pointer position, so the drag begins without an anchor
            // and only remembers the height it started from.
            jobs.drawer_drag = DrawerDrag{true, false, 0, config.queue_panel_height};
            return {};
          },
          [this](msg::DrawerDragMove& m) -> AppTask {
            if (!jobs.drawer_drag.dragging) return {};
            // The first move only records where the pointer is. Resizing already here would
            // measure from the placeholder 0 and make the drawer jump.
            if (!jobs.drawer_drag.anchored) {
              jobs.drawer_drag.anchored = true;
              jobs.drawer_drag.anchor_y = m.y;
              return {};
            }
            // Measured from the start of the drag, not from the last move, so clamped steps do not
            // add up to a drift. Moving up makes the drawer taller: a start height of 200 with the
            // anchor at 500 and the pointer at 450 gives 250, before the clamp to the drawer's
            // limits.
            config.queue_panel_height =
                std::clamp(jobs.drawer_drag.start_height + (jobs.drawer_drag.anchor_y - m.y),
                           DRAWER_MIN_HEIGHT, DRAWER_MAX_HEIGHT);
            return {};
          },
          [this](msg::DrawerDragEnd&) -> AppTask {
            // Resets the drag, which also ends the DrawerDrag subscription. The moves changed the
            // height in memory only; the save is asked for once, here.
            jobs.drawer_drag = DrawerDrag{};
            return save_config_task();
          },
          [this](msg::TransferTargetsChecked& m) {
            return apply_conflict_choices(std::move(m.items), m.reload_first, m.reload_second);
          },
          [this](msg::PackSymlinksScanned& m) { return pack_scanned(*this, std::move(m)); },
          [this](msg::ViewerStaged& m) { return viewer_staged(m); },
          [this](msg::ViewerManifestReady& m) { return viewer_manifest_ready(m); },
          [](msg::Unused34&) -> AppTask { return {}; },
          [](msg::RefreshTheme&) -> AppTask { return {}; },
          [this](msg::CloseRequested&) { return request_quit(); },
          [this](msg::RaiseWindow&) -> AppTask {
            window_requests.emplace_back(request::Raise{true});
            return {};
          },
          [this](msg::ShowWindow&) -> AppTask {
            window_requests.emplace_back(request::Raise{false});
            return {};
          },
          [this](msg::FileHovered& m) { return drop.update(m); },
          [this](msg::FileHoverLeft& m) { return drop.update(m); },
          [this](msg::PointerMoved& m) { return drop.update(m); },
          [this](msg::PointerReleased&) { return pointer_released(); },
          [this](msg::ClipboardText& m) { return clipboard_text(m); },
          [this](msg::FilesDropped& m) { return drop.update(std::move(m)); },
          [this](msg::DropChecked& m) { return drop.update(std::move(m)); },
          [this](msg::DropSettled& m) { return drop_settled(m.generation); },
          [this](msg::PasteReady& m) { return paste_ready(m); },
          [this](msg::FsChanged& m) -> AppTask {
            if (m.side > RIGHT) return {};
            return fs_changed(m.side);
          },
          [this](msg::FsRefreshDue& m) -> AppTask {
            if (m.side > RIGHT) return {};
            return fs_refresh_due(m.side, m.generation);
          },
          [this](msg::DrivesChanged&) { return refresh_drives_task(); },
          [this](msg::DrivesListed& m) { return drives_listed(m); },
          [this](msg::EjectDrive& m) {
            // An eject is started for the active side, while a mount goes to the side named in its
            // message.
            return start_drive_action(active_side, true, std::move(m.device));
          },
          [this](msg::MountDrive& m) -> AppTask {
            if (m.side > RIGHT) return {};
            return start_drive_action(m.side, false, std::move(m.device));
          },
          [this](msg::DriveActionDone& m) { return drive_action_done(m); },
          [this](msg::OpenTrash& m) -> AppTask {
            if (m.side > RIGHT) return {};
            return open_trash(m.side);
          },
          [this](msg::CheckForUpdates& m) { return check_for_updates(m.manual); },
          [this](msg::UpdateCheckDone& m) { return update_check_done(m); },
          [this](msg::UpdateProgressTick&) { return update_progress_tick(); },
          [this](msg::UpdateDownloaded& m) { return update_downloaded(m); },
          [this](msg::UpdateFailed& m) { return update_relaunch_failed(std::move(m.error)); },
          [this](msg::InstallUpdate&) { return install_update(); },
          [this](msg::ConfigSaveDue&) -> AppTask {
            // Cleared before anything else, so that a change made while the write is running can
            // schedule a save of its own.
            save_scheduled = false;
            // Nothing is written when the settings are back to what was last handed to the saver,
            // for example after a pane was moved and then returned.
            if (!saver || last_saved == config) return {};
            // Set when the write starts, not when it ends; a failure comes back as ConfigSaved
            // with an error, which clears it again.
            last_saved = config;
            // Taken here, before the job starts, so that the job writes this fixed state while
            // later messages go on changing `config`.
            auto snapshot = saver->snapshot(config);
            return AppTask::blocking(
                [saver = saver, snapshot = std::move(snapshot)]() mutable -> AppMessage {
                  auto result = saver->save(std::move(snapshot));
                  if (result) return msg::ConfigSaved{};
                  return msg::ConfigSaved{result.error()};
                });
          },
      },
      message);
}

// Configuration saves ---------------------------------------------------------------------

AppTask App::save_config_task() {
  // Does not write anything itself: it starts a delay, and the ConfigSaveDue that follows reads
  // the config as it is by then. Twenty resize messages within one interval therefore lead to a
  // single save. Without a saver, settings stay in memory.
  if (!saver) return {};
  if (save_scheduled) return {};  // the save on its way takes the newest settings
  save_scheduled = true;
  return AppTask::delayed(CONFIG_SAVE_INTERVAL, AppMessage{msg::ConfigSaveDue{}});
}

// Writes at once what a pending delay would have written later, and does nothing when no save is
// pending. Should the delayed ConfigSaveDue still arrive, it finds `last_saved` equal to the
// config and writes nothing, unless the settings changed again.
void App::flush_pending_save() {
  if (!save_scheduled || !saver) return;
  save_scheduled = false;
  if (last_saved == config) return;
  last_saved = config;
  // Written off the GUI thread like every other save; the end of the run waits for it.
  plimbar::expected<void, std::string> result;
  // The thread uses `result` and `config` by reference, which holds only because join() comes
  // before either is read or changed again.
  std::thread writer([&] { result = saver->save(saver->snapshot(config)); });
  writer.join();
  if (!result) log_warn(TARGET, "failed to save config", {{"error", result.error()}});
}

// Tabs --------------------------------------------------------------------------------------

void App::sync_tabs_to_config() {
  // Copies the tab lists and active indexes into the config. Call it after a change to the tabs
  // and before asking for a save, or the save compares and writes the old tabs.
  config.left_tabs = panel::tab_locations(tab_list(LEFT));
  config.right_tabs = panel::tab_locations(tab_list(RIGHT));
  config.left_active = tab_list(LEFT).active_index();
  config.right_active = tab_list(RIGHT).active_index();
}

// Each reload is wrapped with its side, so that its result finds the way back to the panel it came
// from.
AppTask App::reload_panels(std::initializer_list<Side> sides) {
  std::vector<AppTask> tasks;
  for (Side side : sides)
    tasks.push_back(panel_task(panel(side).reload_task(), side));
  return AppTask::batch(std::move(tasks));
}

// Asks again for the offset the panel already has on record, for use when a different tab comes
// into view.
AppTask App::restore_panel_scroll(Side side) {
  auto& p = panel_mut(side);
  p.request_scroll_offset(p.scroll.first);
  return {};
}

AppTask App::select_tab(Side side, std::size_t index) {
  // The side is tested first because tab_list() is called with it in the second test. An index
  // equal to the size is already out of range.
  if (side > RIGHT || index >= tab_list(side).size()) return {};
  // The selection changes before the config is synced and the tasks are built, since both are to
  // reflect the newly chosen tab.
  tab_list(side).select(index);
  active_side = side;
  sync_tabs_to_config();
  std::vector<AppTask> tasks;
  tasks.push_back(reload_panels({side}));
  tasks.push_back(restore_panel_scroll(side));
  tasks.push_back(save_config_task());
  return AppTask::batch(std::move(tasks));
}

AppTask App::close_tab(Side side, std::size_t index) {
  if (side > RIGHT) return {};
  auto& list = tab_list(side);
  // A side keeps at least one tab, so closing the last one is refused.
  if (list.size() < 2 || index >= list.size()) return {};
  // Must be read before the removal, which can shift the active index.
  const bool was_active = index == list.active_index();
  list.remove(index);
  sync_tabs_to_config();
  std::vector<AppTask> tasks;
  tasks.push_back(reload_panels({side}));
  // Closing a background tab leaves the shown one where it is, so only the loss of the active tab
  // calls for a scroll request. The reload above happens in both cases.
  if (was_active) tasks.push_back(restore_panel_scroll(side));
  tasks.push_back(save_config_task());
  return AppTask::batch(std::move(tasks));
}

// Quitting ----------------------------------------------------------------------------------

void App::exit_now() {
  // The flag is shared with the download, which sees it from its own side; nothing here waits for
  // it to stop.
  if (self_update.cancel) self_update.cancel->store(true);  // a download stops at its next chunk
  if (auto socket = single_instance::take_active_socket_path()) {
    std::error_code ec;
    // The error code overload keeps a file that is already gone, or cannot be removed, from
    // throwing and stopping the exit.
    std::filesystem::remove(*socket, ec);
  }
  // The run does not end in this function: the flag is set and the window gets an Exit request to
  // carry out.
  exiting = true;
  window_requests.emplace_back(request::Exit{});
}

}  // namespace plimbar::app
