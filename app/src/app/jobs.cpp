// File jobs: the queue, the job stream, the destination checks and the conflict answers.
#include <plimbar/overloaded.hpp>

#include "app/jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "i18n/localizer.hpp"
#include "ops/runner.hpp"
#include "panel/panel_path.hpp"
#include "runtime/logging.hpp"
#include "vfs/trash.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app::jobs";

// One request per top-level item, in item order; a pack stays one request.
std::vector<ops::OpRequest> split_request(ops::OpRequest request) {
  std::vector<ops::OpRequest> out;
  std::visit(Overloaded{
                 [&](ops::request::Copy& r) {
                   for (auto& item : r.items)
                     out.emplace_back(ops::request::Copy{{std::move(item)}});
                 },
                 [&](ops::request::Move& r) {
                   for (auto& item : r.items)
                     out.emplace_back(ops::request::Move{{std::move(item)}});
                 },
                 [&](ops::request::VfsTransfer& r) {
                   for (auto& item : r.items)
                     out.emplace_back(ops::request::VfsTransfer{{std::move(item)}});
                 },
                 [&](ops::request::Delete& r) {
                   for (auto& path : r.paths)
                     out.emplace_back(ops::request::Delete{{std::move(path)}, r.permanent});
                 },
                 [&](ops::request::VfsDelete& r) {
                   for (auto& path : r.paths)
                     out.emplace_back(ops::request::VfsDelete{{std::move(path)}, r.vfs});
                 },
                 [&](ops::request::Pack& r) { out.emplace_back(std::move(r)); },
             },
             request);
  return out;
}

// The stores of a request as the job uses them: sessions of their own where offered. Called on
// the job's thread, since opening a session may start a plugin process.
void fork_job_sessions(ops::OpRequest& request) {
  if (auto* t = std::get_if<ops::request::VfsTransfer>(&request)) {
    for (auto& item : t->items) {
      auto [src, dst] = transfer_vfs_pair(item.src_vfs, item.dst_vfs);
      item.src_vfs = std::move(src);
      item.dst_vfs = std::move(dst);
    }
  } else if (auto* d = std::get_if<ops::request::VfsDelete>(&request)) {
    d->vfs = job_vfs(d->vfs);
  }
}

std::string name_of(std::string_view path) {
  return ops::item_name(path);
}

// The answer applied to one park; true when the conflicts are all answered.
template <class Park>
bool apply_answer(Park& park, std::uint8_t choice) {
  auto take_overwrite = [&park](auto& item) {
    item.replace = ops::ReplaceMode::Replace;
    park.ok.push_back(std::move(item));
  };
  switch (choice) {
    case conflict_choice::SKIP:
      park.conflicts.erase(park.conflicts.begin());
      break;
    case conflict_choice::SKIP_ALL:
      park.conflicts.clear();
      break;
    case conflict_choice::OVERWRITE:
      take_overwrite(park.conflicts.front());
      park.conflicts.erase(park.conflicts.begin());
      break;
    case conflict_choice::OVERWRITE_ALL:
      for (auto& item : park.conflicts)
        take_overwrite(item);
      park.conflicts.clear();
      break;
    default:
      break;
  }
  return park.conflicts.empty();
}

template <class Park>
ConflictDialog conflict_dialog(const Park& park) {
  ConflictDialog d;
  d.target = park.conflicts.empty() ? std::string{} : park.conflicts.front().dst;
  d.total = park.total;
  d.position = park.total - std::min<std::uint64_t>(park.total, park.conflicts.size());
  d.focus = conflict_choice::OVERWRITE;
  return d;
}

// The request that carries out a park's accepted items, which it gives up.
ops::OpRequest take_request(ParkedCopy& park) {
  if (park.is_move) return ops::request::Move{std::move(park.ok)};
  return ops::request::Copy{std::move(park.ok)};
}

ops::OpRequest take_request(ParkedVfsTransfer& park) {
  return ops::request::VfsTransfer{std::move(park.ok)};
}

// Applies an answer to the parked transfer `parked`: the next question while conflicts are left,
// else the question closes and the accepted items are queued.
template <class Park>
AppTask answer_park(App& app, std::optional<Park>& parked, std::uint8_t choice) {
  if (!apply_answer(*parked, choice)) {
    app.dialogs.current = conflict_dialog(*parked);
    return {};
  }
  Park park = std::move(*parked);
  app.drop_parks();
  app.dialogs.current.reset();
  if (park.ok.empty()) return {};
  return enqueue_jobs(app, take_request(park), park.reload_first, park.reload_second);
}

}  // namespace

double Job::fraction() const {
  double f = 0;
  if (bytes_total != 0)
    f = static_cast<double>(bytes_done) / static_cast<double>(bytes_total);
  else if (files_total != 0)
    f = static_cast<double>(files_done) / static_cast<double>(files_total);
  return std::clamp(f, 0.0, 1.0);
}

// Labels and stores ---------------------------------------------------------------------------

std::string job_label(const ops::OpRequest& request) {
  std::string_view id = "op-copy";
  std::string name;
  std::visit(Overloaded{
                 [&](const ops::request::Copy& r) {
                   if (!r.items.empty()) name = name_of(r.items.front().src);
                 },
                 [&](const ops::request::Move& r) {
                   id = "op-move";
                   if (!r.items.empty()) name = name_of(r.items.front().src);
                 },
                 [&](const ops::request::VfsTransfer& r) {
                   if (r.items.empty()) return;
                   if (r.items.front().is_move) id = "op-move";
                   name = name_of(r.items.front().src);
                 },
                 [&](const ops::request::Delete& r) {
                   id = r.permanent ? "op-delete" : "op-trash";
                   if (!r.paths.empty()) name = name_of(r.paths.front());
                 },
                 [&](const ops::request::VfsDelete& r) {
                   id = "op-delete";
                   if (!r.paths.empty()) name = name_of(r.paths.front());
                 },
                 [&](const ops::request::Pack& r) {
                   id = "op-pack";
                   name = name_of(r.archive);
                 },
             },
             request);
  return i18n::tr_args(id, {{"name", std::move(name)}});
}

plugin_host::VfsHandle job_vfs(const plugin_host::VfsHandle& vfs) {
  if (!vfs) return vfs;
  if (auto forked = vfs->fork_session()) return forked;
  return vfs;
}

std::pair<plugin_host::VfsHandle, plugin_host::VfsHandle> transfer_vfs_pair(
    const plugin_host::VfsHandle& src, const plugin_host::VfsHandle& dst) {
  if (src == dst) {
    auto one = job_vfs(src);
    return {one, one};
  }
  return {job_vfs(src), job_vfs(dst)};
}

bool is_local_vfs_id(std::string_view id) {
  return id == "file" || id == "search" || id == "trash";
}

std::string transfer_name(const plugin_host::VfsHandle& vfs, const std::string& path) {
  if (vfs && vfs->scheme() == "trash")
    if (auto original = vfs::trash_original_name(path)) return *original;
  return panel::path_file_name(path).value_or(std::string{});
}

// The queue -----------------------------------------------------------------------------------

AppTask enqueue_jobs(App& app, ops::OpRequest request, std::uint8_t reload_first,
                     std::uint8_t reload_second) {
  AppTask started;
  for (auto& single : split_request(std::move(request))) {
    // A finished job still holds the slot until its JobEnded: what comes meanwhile waits.
    if (!app.jobs.running) {
      started = start_job(app, std::move(single), reload_first, reload_second);
      continue;
    }
    PendingJob pending;
    pending.id = app.jobs.next_id++;
    pending.label = job_label(single);
    pending.request = std::move(single);
    pending.reload_first = reload_first;
    pending.reload_second = reload_second;
    app.jobs.pending.push_back(std::move(pending));
  }
  return started;
}

AppTask start_job(App& app, ops::OpRequest request, std::uint8_t reload_first,
                  std::uint8_t reload_second) {
  Job job;
  job.id = app.jobs.next_id++;
  job.label = job_label(request);
  job.reload_first = reload_first;
  job.reload_second = reload_second;
  ops::JobFlags flags{job.cancel, job.quit};
  const std::uint64_t id = job.id;
  log_info(TARGET, "job started", {{"job", std::to_string(id)}, {"label", job.label}});
  app.jobs.running = std::move(job);
  app.jobs.kept_outcome.reset();
  return run_job_stream(std::move(request), std::move(flags), id);
}

void forward_job_events(ops::EventReceiver& receiver, std::chrono::milliseconds interval,
                        const std::function<bool(ops::JobEvent)>& emit) {
  using Clock = std::chrono::steady_clock;
  std::optional<ops::event::Progress> waiting;
  std::optional<Clock::time_point> last_progress;
  auto send_waiting = [&] {
    last_progress = Clock::now();
    ops::event::Progress p = std::move(*waiting);
    waiting.reset();
    return emit(ops::JobEvent{std::move(p)});
  };
  for (;;) {
    std::optional<ops::JobEvent> event;
    if (waiting) {
      const auto due = *last_progress + interval;
      const auto now = Clock::now();
      event = now < due ? receiver.recv_for(due - now) : receiver.try_recv();
      if (!event) {
        if (!send_waiting()) return;
        if (receiver.finished()) return;
        continue;
      }
    } else {
      event = receiver.recv();
      if (!event) return;
    }
    if (auto* progress = std::get_if<ops::event::Progress>(&*event)) {
      if (last_progress && Clock::now() - *last_progress < interval) {
        waiting = std::move(*progress);
        continue;
      }
      waiting = std::move(*progress);
      if (!send_waiting()) return;
      continue;
    }
    if (waiting && !send_waiting()) return;
    if (!emit(std::move(*event))) return;
  }
}

AppTask run_job_stream(ops::OpRequest request, ops::JobFlags flags, std::uint64_t id) {
  return AppTask::stream([request = std::move(request), flags = std::move(flags),
                          id](const Emitter<AppMessage>& emit) mutable {
    auto [sender, receiver] = ops::make_event_channel();
    // The runner blocks in file-system and plugin calls, so it gets a thread of its own rather
    // than a pool thread that the stores' own work may need; it drops its sender when it ends.
    std::thread runner([request = std::move(request), sender = std::move(sender), flags]() mutable {
      fork_job_sessions(request);
      ops::run_operation(std::move(request), std::move(sender), flags.cancel, flags.quit);
    });
    forward_job_events(receiver, JOB_PROGRESS_FORWARD_INTERVAL, [&](ops::JobEvent event) {
      if (emit.stopped()) {
        // Nobody listens any more (the window is gone): the runner's further events are
        // dropped, and it is asked to stop.
        flags.cancel.set();
        flags.quit.set();
        receiver.close();
        return false;
      }
      emit(AppMessage{msg::JobProgress{id, std::move(event)}});
      return true;
    });
    runner.join();
  });
}

AppTask App::start_next_job() {
  if (jobs.pending.empty()) return {};
  PendingJob next = std::move(jobs.pending.front());
  jobs.pending.pop_front();
  return start_job(*this, std::move(next.request), next.reload_first, next.reload_second);
}

AppTask enqueue_pending_request(App& app) {
  if (!app.jobs.parked_request) return {};
  ParkedRequest parked = std::move(*app.jobs.parked_request);
  app.jobs.parked_request.reset();
  return enqueue_jobs(app, std::move(parked.request), parked.side, NO_SIDE);
}

// Destination checks --------------------------------------------------------------------------

bool local_target_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

AppTask check_transfer_targets(App& /*app*/, std::vector<ops::VfsTransferItem> items,
                               std::uint8_t reload_first, std::uint8_t reload_second) {
  if (items.empty()) return {};
  const auto& dst_vfs = items.front().dst_vfs;
  const bool local = dst_vfs && dst_vfs->scheme() == "file";
  // Even the local check takes about 50 ms per 10,000 items on a warm cache (more on a slow
  // disk), too long for the update step: both checks run on the pool and answer with
  // TransferTargetsChecked.
  return AppTask::blocking(
      [items = std::move(items), reload_first, reload_second, local]() mutable -> AppMessage {
        if (!local) return check_remote_targets(std::move(items), reload_first, reload_second);
        return check_local_targets(std::move(items), reload_first, reload_second);
      });
}

msg::TransferTargetsChecked check_local_targets(std::vector<ops::VfsTransferItem> items,
                                                std::uint8_t reload_first,
                                                std::uint8_t reload_second) {
  msg::TransferTargetsChecked out;
  out.reload_first = reload_first;
  out.reload_second = reload_second;
  out.items.reserve(items.size());
  for (auto& item : items) {
    const bool exists = local_target_exists(item.dst);
    out.items.push_back(TargetCheck{std::move(item), exists});
  }
  return out;
}

msg::TransferTargetsChecked check_remote_targets(std::vector<ops::VfsTransferItem> items,
                                                 std::uint8_t reload_first,
                                                 std::uint8_t reload_second) {
  msg::TransferTargetsChecked out;
  out.reload_first = reload_first;
  out.reload_second = reload_second;
  out.items.reserve(items.size());
  for (auto& item : items) {
    bool exists = true;
    if (item.dst_vfs) {
      auto stat = plugin_host::try_stat(*item.dst_vfs, item.dst);
      if (stat) {
        exists = stat->has_value();
      } else {
        // A lost connection or a refused request says nothing about the destination: the
        // user is asked rather than a file replaced unseen.
        log_warn(TARGET, "destination check failed",
                 {{"path", item.dst}, {"error", stat.error().display()}});
      }
    }
    out.items.push_back(TargetCheck{std::move(item), exists});
  }
  return out;
}

// Conflicts -----------------------------------------------------------------------------------

ConflictDialog conflict_dialog_first(const ParkedCopy& park) {
  return conflict_dialog(park);
}

ConflictDialog conflict_dialog_next(const ParkedVfsTransfer& park) {
  return conflict_dialog(park);
}

AppTask App::queue_transfer(bool is_move, std::vector<ops::CopyItem> items,
                            std::uint8_t reload_first, std::uint8_t reload_second) {
  std::vector<bool> exists;
  exists.reserve(items.size());
  for (const auto& item : items)
    exists.push_back(local_target_exists(item.dst));
  return queue_checked_transfer(is_move, std::move(items), exists, reload_first, reload_second);
}

AppTask App::queue_checked_transfer(bool is_move, std::vector<ops::CopyItem> items,
                                    const std::vector<bool>& exists, std::uint8_t reload_first,
                                    std::uint8_t reload_second) {
  if (items.empty()) return {};
  ParkedCopy park;
  park.is_move = is_move;
  park.reload_first = reload_first;
  park.reload_second = reload_second;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item without a flag is asked about, as a destination that could not be looked at.
    if (i >= exists.size() || exists[i])
      park.conflicts.push_back(std::move(items[i]));
    else
      park.ok.push_back(std::move(items[i]));
  }
  if (park.conflicts.empty())
    return enqueue_jobs(*this, take_request(park), reload_first, reload_second);
  park.total = park.conflicts.size();
  // The new question replaces any open one, and with it whatever that one was about.
  drop_parks();
  dialogs.current = conflict_dialog_first(park);
  jobs.parked_copy = std::move(park);
  return {};
}

AppTask App::apply_conflict_choices(std::vector<TargetCheck> items, std::uint8_t reload_first,
                                    std::uint8_t reload_second) {
  ParkedVfsTransfer park;
  park.reload_first = reload_first;
  park.reload_second = reload_second;
  for (auto& checked : items) {
    if (checked.exists && checked.item.replace != ops::ReplaceMode::Replace)
      park.conflicts.push_back(std::move(checked.item));
    else
      park.ok.push_back(std::move(checked.item));
  }
  if (park.conflicts.empty()) {
    if (park.ok.empty()) return {};
    return enqueue_jobs(*this, take_request(park), reload_first, reload_second);
  }
  park.total = park.conflicts.size();
  drop_parks();
  dialogs.current = conflict_dialog_next(park);
  jobs.parked_transfer = std::move(park);
  return {};
}

AppTask App::answer_conflict(std::uint8_t choice) {
  // Answers belong to the open question; with none open there is nothing to answer for.
  if (!dialogs.current || !std::holds_alternative<ConflictDialog>(*dialogs.current)) return {};
  if (choice == conflict_choice::CANCEL) {
    drop_parks();
    dialogs.current.reset();
    return {};
  }
  if (choice > conflict_choice::OVERWRITE_ALL) return {};
  if (jobs.parked_copy && !jobs.parked_copy->conflicts.empty())
    return answer_park(*this, jobs.parked_copy, choice);
  if (jobs.parked_transfer && !jobs.parked_transfer->conflicts.empty())
    return answer_park(*this, jobs.parked_transfer, choice);
  // A question without its transfer cannot be answered: it is closed.
  dialogs.current.reset();
  return {};
}

void App::drop_parks() {
  jobs.parked_copy.reset();
  jobs.parked_transfer.reset();
  // A pack request is behind a question only while its link question is open; while its scan
  // runs, another dialog's end is none of its business.
  if (dialogs.current && std::holds_alternative<dlg::PackSymlinks>(*dialogs.current))
    jobs.parked_request.reset();
}

// Job messages --------------------------------------------------------------------------------

AppTask App::job_progress(std::uint64_t id, ops::JobEvent event) {
  if (!jobs.running || jobs.running->id != id) return {};
  Job& job = *jobs.running;
  return std::visit(
      Overloaded{
          [&](ops::event::Preparing& e) -> AppTask {
            job.phase = JobPhase::Preparing;
            job.files_counted = e.files;
            job.bytes_counted = e.bytes;
            return {};
          },
          [&](ops::event::Totals& e) -> AppTask {
            job.phase = JobPhase::Running;
            job.bytes_total = e.bytes_total;
            job.files_total = e.files_total;
            return {};
          },
          [&](ops::event::Progress& e) -> AppTask {
            job.phase = JobPhase::Running;
            job.current = std::move(e.current);
            job.bytes_done = e.bytes_done;
            job.files_done = e.files_done;
            return {};
          },
          [&](ops::event::Finished& e) -> AppTask {
            job.outcome = std::move(e.outcome);
            log_info(TARGET, "job finished", {{"job", std::to_string(id)}});
            return AppTask::blocking([id]() -> AppMessage { return msg::JobDone{id}; });
          },
      },
      event);
}

AppTask App::job_done(std::uint64_t id) {
  if (!jobs.running || jobs.running->id != id) return {};
  if (jobs.quit_after) {
    if (self_update.relaunch_on_exit) {
      jobs.quit_after = false;
      return start_relaunch();
    }
    exit_now();
    return {};
  }
  const Side first = jobs.running->reload_first == RIGHT ? RIGHT : LEFT;
  std::vector<AppTask> tasks;
  if (jobs.running->reload_second <= RIGHT && jobs.running->reload_second != first)
    tasks.push_back(reload_panels({first, static_cast<Side>(jobs.running->reload_second)}));
  else
    tasks.push_back(reload_panels({first}));
  if (!jobs.pending.empty()) {
    jobs.running.reset();
    tasks.push_back(start_next_job());
  } else {
    // The outcome shows for a while whatever `auto_close_progress` says: that setting is the
    // drawer's (drawer_job), and jobs queued meanwhile start at JobEnded either way.
    tasks.push_back(AppTask::delayed(std::chrono::milliseconds{JOB_OUTCOME_SHOWN},
                                     AppMessage{msg::JobEnded{id}}));
  }
  return AppTask::batch(std::move(tasks));
}

AppTask App::job_ended(std::uint64_t id) {
  if (jobs.running && jobs.running->id == id && jobs.running->finished()) {
    if (!config.auto_close_progress) jobs.kept_outcome = std::move(jobs.running);
    jobs.running.reset();
  }
  // A late timer of a job already replaced must not start a second job beside the running one.
  if (jobs.running) return {};
  return start_next_job();
}

const Job* App::drawer_job() const {
  if (jobs.running) return &*jobs.running;
  if (jobs.kept_outcome && !config.auto_close_progress) return &*jobs.kept_outcome;
  return nullptr;
}

// Quitting --------------------------------------------------------------------------------------

AppTask App::request_quit() {
  self_update.relaunch_on_exit = false;  // a plain quit; Restart sets it again after asking
  if (!jobs.running || jobs.running->finished()) {
    exit_now();
    return {};
  }
  dialogs.current = QuitConfirmDialog{jobs.running->label, 0};
  return {};
}

AppTask App::confirm_quit() {
  if (std::holds_alternative<QuitConfirmDialog>(dialogs.current.value_or(AlertDialog{})))
    dialogs.current.reset();
  if (!jobs.running || jobs.running->finished()) {
    if (self_update.relaunch_on_exit) return start_relaunch();
    exit_now();
    return {};
  }
  jobs.quit_after = true;
  jobs.running->cancel.set();
  jobs.running->quit.set();
  jobs.pending.clear();
  return {};
}

}  // namespace plimbar::app
