#pragma once
// Watchers that let panels and the drive bar follow the system by themselves: a folder watcher
// (inotify on one folder, not recursive) and the drive watcher (inotify on /dev for block
// devices coming and going, and the kernel's mount-change notification on /proc/self/mounts).
// Each runs a thread of its own and calls its callback from there; dropping the watcher stops
// the thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/layer_names.hpp"
#include "vfs/listing_rearm.hpp"

namespace plimbar::app::watch {

// After a folder's events were read, the next ones gather this long before they are read as one
// batch.
inline constexpr std::chrono::milliseconds FOLDER_GATHER{50};

// A burst of device and mount events within this time becomes one call.
inline constexpr std::chrono::milliseconds DRIVE_SETTLE{250};

bool all_digits(std::string_view s);
// "0" or "0p1": digits, or digits, "p" and digits, split at the first "p".
bool digits_with_partition(std::string_view s);
// sda, sdb1, vdaa, sr0, mmcblk0p1, nvme0n1p2; not sdA, loop0, dm-0, nvme0, mmcblk0boot0.
bool is_block_device_name(std::string_view name);

// Whether an inotify event of a watched folder means its listing may have changed: writes,
// creations, removals and renames do; opens, reads, closes and metadata changes (permissions,
// times, owner) do not.
bool folder_event_counts(std::uint32_t mask);

// What a folder watcher does once it has reported a change.
enum class AfterReport {
  // It goes on reporting every batch of events that counts.
  KeepWatching,
  // It stops watching until the local store next lists the folder, which arms the watch again
  // right before it reads. The report brings that listing about, so a change made meanwhile is
  // in it; and while a folder fills up, the kernel queues no event per file for a reload that is
  // coming anyway.
  PauseUntilListed,
};

class FolderWatcher {
 public:
  // `on_change` is called on the watcher's thread once per batch of events that counts. A
  // folder that cannot be watched logs a warning and stays silent.
  FolderWatcher(std::string folder, std::function<void()> on_change,
                AfterReport after = AfterReport::KeepWatching);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  bool watching() const { return inotify_fd_ >= 0; }

 private:
  void run();
  void rearm();
  std::string folder_;
  std::function<void()> on_change_;
  AfterReport after_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  // The watch in place, -1 while paused. A report and the pause after it happen under the lock,
  // so a listing that arms the watch again waits for the pause and never has it undone.
  std::mutex mutex_;
  int wd_ = -1;
  std::unique_ptr<vfs::RearmOnListing> rearm_on_listing_;
  std::thread thread_;
};

class DriveWatcher {
 public:
  // `on_change` is called on the watcher's thread DRIVE_SETTLE after the first event of a
  // burst. `dev` and `mounts` are the real ones outside tests.
  explicit DriveWatcher(std::function<void()> on_change, std::string dev = "/dev",
                        std::string mounts = "/proc/self/mounts");
  ~DriveWatcher();
  DriveWatcher(const DriveWatcher&) = delete;
  DriveWatcher& operator=(const DriveWatcher&) = delete;

 private:
  void run();
  std::function<void()> on_change_;
  int inotify_fd_ = -1;
  int mounts_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace plimbar::app::watch
