// Self-update in the update step: the check, the one download at a time with its progress, and
// the update dialog's actions. The work itself (network, verification, replacement) runs on the
// blocking pool in libs/self-update; here only its results are kept and shown.
#include <filesystem>

#include "app/app_state.hpp"
#include "i18n/localizer.hpp"
#include "runtime/executor.hpp"
#include "runtime/logging.hpp"
#include "single_instance/single_instance.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = selfupdate::LOG_TARGET;

// The fraction shown for a progress report: none without a known, non-zero total, at most 1.
std::optional<float> progress_fraction(const selfupdate::UpdateProgress& p) {
  if (!p.total || *p.total == 0) return std::nullopt;
  const float f = static_cast<float>(p.downloaded) / static_cast<float>(*p.total);
  return f > 1.0f ? 1.0f : f;
}

}  // namespace

AppTask App::check_for_updates(bool manual) {
  log_info(
      TARGET, "checking for updates",
      {{"current_version", std::string(PROGRAM_VERSION)}, {"manual", manual ? "true" : "false"}});
  return AppTask::blocking([settings = self_update.settings_source(), manual]() -> AppMessage {
    msg::UpdateCheckDone done{manual, std::string()};
    auto result = selfupdate::check_for_update(settings);
    if (!result)
      done.result = result.error().text();
    else if (const auto* found = std::get_if<selfupdate::CachedUpdate>(&*result))
      done.result = *found;
    else
      done.result = selfupdate::NoUpdate{};
    return done;
  });
}

AppTask App::update_check_done(msg::UpdateCheckDone& done) {
  if (const auto* error = std::get_if<std::string>(&done.result)) {
    log_warn(TARGET, "update check failed", {{"error", *error}});
    // The check time stays as it was, so the next start checks again.
    if (done.manual) dialogs.current = AlertDialog{i18n::tr("update-check-failed-title"), *error};
    return {};
  }
  config.last_update_check = selfupdate::format_check_time(std::chrono::system_clock::now());
  if (std::holds_alternative<selfupdate::NoUpdate>(done.result)) {
    log_info(TARGET, "app is up to date", {{"current_version", std::string(PROGRAM_VERSION)}});
    config.cached_update.reset();
    if (done.manual)
      dialogs.current = AlertDialog{
          i18n::tr("update-up-to-date-title"),
          i18n::tr_args("update-up-to-date-body", {{"version", std::string(PROGRAM_VERSION)}})};
    return save_config_task();
  }
  const auto& found = std::get<selfupdate::CachedUpdate>(done.result);
  log_info(TARGET, "update available",
           {{"current_version", std::string(PROGRAM_VERSION)}, {"new_version", found.version}});
  config.cached_update = found;
  self_update.available = found;
  if (done.manual)
    dialogs.current = dlg::UpdateAvailable{found.version, found.notes, update_status::Available{}};
  return save_config_task();
}

AppTask App::update_progress_tick() {
  if (!self_update.progress) return {};
  auto report = self_update.progress->take();
  if (!report) return {};
  if (auto* d = dialogs.current ? std::get_if<dlg::UpdateAvailable>(&*dialogs.current) : nullptr)
    d->status = update_status::Downloading{progress_fraction(*report)};
  return {};
}

AppTask App::update_downloaded(msg::UpdateDownloaded& done) {
  self_update.installing = false;
  self_update.progress.reset();
  self_update.cancel.reset();
  auto* d = dialogs.current ? std::get_if<dlg::UpdateAvailable>(&*dialogs.current) : nullptr;
  if (!done.result) {
    log_warn(TARGET, "update download failed", {{"error", done.result.error()}});
    if (d) d->status = update_status::Failed{done.result.error()};
    return {};
  }
  self_update.prepared = std::move(*done.result);
  if (d) d->status = update_status::Ready{};
  return {};
}

AppTask App::update_relaunch_failed(std::string error) {
  self_update.installing = false;
  log_warn(TARGET, "update relaunch failed", {{"error", error}});
  if (auto* d = dialogs.current ? std::get_if<dlg::UpdateAvailable>(&*dialogs.current) : nullptr) {
    d->status = update_status::Failed{std::move(error)};
  } else if (self_update.relaunch_on_exit && self_update.available) {
    // The relaunch came at the end of a quit whose question closed the update dialog: the
    // failure is shown again rather than lost.
    dialogs.current =
        dlg::UpdateAvailable{self_update.available->version, self_update.available->notes,
                             update_status::Failed{std::move(error)}};
  }
  self_update.relaunch_on_exit = false;
  return {};
}

AppTask App::install_update() {
  if (!self_update.available) return {};
  dialogs.current = dlg::UpdateAvailable{self_update.available->version,
                                         self_update.available->notes, update_status::Available{}};
  return start_update_install();
}

AppTask App::start_update_install() {
  if (!self_update.available) return {};
  auto* d = dialogs.current ? std::get_if<dlg::UpdateAvailable>(&*dialogs.current) : nullptr;
  // One download at a time: a second one would rewrite the file the first is writing, and a
  // Restart could then install a half-written program.
  if (self_update.installing) {
    if (d) d->status = update_status::Downloading{};
    return {};
  }
  self_update.prepared.reset();
  self_update.progress = std::make_shared<UpdateProgressSlot>();
  self_update.cancel = std::make_shared<std::atomic<bool>>(false);
  self_update.installing = true;
  if (d) d->status = update_status::Downloading{};
  // The dialog shows the download until the answer comes, and no other download starts
  // before it: a download that throws answers with its error too.
  return AppTask::blocking(answering(
      [settings = self_update.settings_source(), update = *self_update.available,
       slot = self_update.progress, cancel = self_update.cancel]() -> AppMessage {
        auto result = selfupdate::download_and_apply_update(
            settings, update, [slot](const selfupdate::UpdateProgress& p) { slot->put(p); },
            cancel.get());
        if (!result) return msg::UpdateDownloaded{std::unexpected(result.error().text())};
        return msg::UpdateDownloaded{std::move(*result)};
      },
      [](std::string error) -> AppMessage {
        return msg::UpdateDownloaded{std::unexpected(std::move(error))};
      }));
}

AppTask App::update_action(std::uint8_t action) {
  switch (action) {
    case 0:
      return start_update_install();
    case 1: {
      if (!self_update.prepared) return {};
      // Restarting is quitting: a running job is asked about first, and the relaunch follows
      // once the job is done.
      if (jobs.running && !jobs.running->finished()) {
        AppTask ask = request_quit();
        self_update.relaunch_on_exit = true;
        return ask;
      }
      return start_relaunch();
    }
    default:
      dialogs.current.reset();
      self_update.prepared.reset();
      return {};
  }
}

AppTask App::start_relaunch() {
  if (!self_update.prepared) return {};
  selfupdate::StagedUpdate staged = std::move(*self_update.prepared);
  self_update.prepared.reset();
  log_info(TARGET, "applying update",
           {{"from", std::string(PROGRAM_VERSION)}, {"to", staged.update.version}});
  // What waits to be written is written before the new program starts and reads it; the
  // single-instance socket goes too, so that the new program takes the window over.
  std::optional<config::ConfigSnapshot> snapshot;
  if (saver) snapshot = saver->snapshot(config);
  self_update.installing = false;
  // The staged update is spent: a relaunch that throws still answers, so the dialog shows why.
  return AppTask::blocking(answering(
      [staged = std::move(staged), saver = saver,
       snapshot = std::move(snapshot)]() mutable -> AppMessage {
        auto before_launch = [&] {
          if (saver && snapshot) (void)saver->save(std::move(*snapshot));
          if (auto socket = single_instance::take_active_socket_path()) {
            std::error_code ec;
            std::filesystem::remove(*socket, ec);
          }
        };
        return msg::UpdateFailed{selfupdate::replace_and_relaunch(staged, before_launch).text()};
      },
      [](std::string error) -> AppMessage { return msg::UpdateFailed{std::move(error)}; }));
}

}  // namespace plimbar::app
