#pragma once
// Self-update: the update on offer, the download under way with its progress and cancel flag,
// the verified download waiting for Restart, and whether the quit under way ends in its relaunch.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <self_update/self_update.hpp>

#include "config/config.hpp"

namespace plimbar::app {

// The newest progress report of a running download: written by the download on its thread,
// taken by the progress tick on the GUI thread; older reports are simply overwritten.
struct UpdateProgressSlot {
  std::mutex mutex;
  std::optional<selfupdate::UpdateProgress> latest;
  void put(const selfupdate::UpdateProgress& p) {
    std::lock_guard lock(mutex);
    latest = p;
  }
  std::optional<selfupdate::UpdateProgress> take() {
    std::lock_guard lock(mutex);
    return std::exchange(latest, std::nullopt);
  }
};

struct SelfUpdate {
  std::optional<config::CachedUpdate> available;
  // A download runs (one at a time).
  bool installing = false;
  // The verified download waiting for Restart, the running download's latest progress and its
  // cancel flag (quitting stops it at the next chunk), and whether the quit under way ends in
  // the relaunch of the staged update.
  std::optional<selfupdate::StagedUpdate> prepared;
  std::shared_ptr<UpdateProgressSlot> progress;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool relaunch_on_exit = false;
  // Where checks and downloads get their settings (tests point them at their own server).
  std::function<selfupdate::UpdateSettings()> settings_source = [] {
    return selfupdate::update_settings();
  };
};

}  // namespace plimbar::app
