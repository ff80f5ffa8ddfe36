#include "app/watch.hpp"
#include "plimbar/os_error.hpp"
#include "plimbar/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <plugin_host/vfs.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/logging.hpp"
#include "util/child_process.hpp"

namespace plimbar::app::watch {

namespace {

constexpr std::string_view TARGET = "plimbar::app::watch";

constexpr std::uint32_t FOLDER_MASK =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool lowercase_letters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

void wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Reads what the inotify descriptor holds; calls `event` for each (watch, mask, name).
template <class F>
void drain_inotify(int fd, F&& event) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      event(e->wd, e->mask, e->len ? std::string_view(e->name) : std::string_view());
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool digits_with_partition(std::string_view s) {
  const auto p = s.find('p');
  if (p == std::string_view::npos) return all_digits(s);
  return all_digits(s.substr(0, p)) && all_digits(s.substr(p + 1));
}

bool is_block_device_name(std::string_view name) {
  if (name.starts_with("sd") || name.starts_with("vd")) {
    std::string_view rest = name.substr(2);
    std::size_t letters = 0;
    while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z')
      ++letters;
    if (!lowercase_letters(rest.substr(0, letters))) return false;
    rest.remove_prefix(letters);
    return rest.empty() || all_digits(rest);
  }
  if (name.starts_with("sr")) return all_digits(name.substr(2));
  if (name.starts_with("mmcblk")) return digits_with_partition(name.substr(6));
  if (name.starts_with("nvme")) {
    const std::string_view rest = name.substr(4);
    const auto n = rest.find('n');
    if (n == std::string_view::npos) return false;
    return all_digits(rest.substr(0, n)) && digits_with_partition(rest.substr(n + 1));
  }
  return false;
}

bool folder_event_counts(std::uint32_t mask) {
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB)) {
    // Access and pure metadata events; anything else in the same mask still counts.
    mask &= ~(IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_ISDIR);
    return mask != 0;
  }
  return true;
}

// Folder watcher ----------------------------------------------------------------------------

FolderWatcher::FolderWatcher(std::string folder, std::function<void()> on_change, AfterReport after)
    : folder_(std::move(folder)), on_change_(std::move(on_change)), after_(after) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    log_warn(TARGET, "fs watcher: failed to create watcher",
             {{"error", plimbar::os_error_with_code(errno)}});
    return;
  }
  wd_ = inotify_add_watch(inotify_fd_, folder_.c_str(), FOLDER_MASK | IN_ONLYDIR);
  if (wd_ < 0) {
    log_warn(TARGET, "fs watcher: failed to watch path",
             {{"path", folder_}, {"error", plimbar::os_error_with_code(errno)}});
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  if (after_ == AfterReport::PauseUntilListed)
    rearm_on_listing_ = std::make_unique<vfs::RearmOnListing>(folder_, [this] { rearm(); });
  thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
  rearm_on_listing_.reset();  // no listing arms the watch from here on
  if (thread_.joinable()) {
    wake(stop_fd_);
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FolderWatcher::rearm() {
  std::lock_guard lock(mutex_);
  if (wd_ >= 0) return;
  // A folder that is gone by now cannot be watched; its listing reports that.
  wd_ = inotify_add_watch(inotify_fd_, folder_.c_str(), FOLDER_MASK | IN_ONLYDIR);
}

void FolderWatcher::run() {
  constexpr int gather_ms = static_cast<int>(FOLDER_GATHER.count());
  std::array<pollfd, 2> fds{pollfd{stop_fd_, POLLIN, 0}, pollfd{inotify_fd_, POLLIN, 0}};
  // After a batch the thread waits on the stop descriptor alone for a while: nobody then waits
  // on the inotify descriptor, so queuing the next events costs the writer no wake-up each,
  // and they are read together as the next batch.
  bool gathering = false;
  // The watches that events counting came from in one batch: the one in place, and at most a
  // few removed ones whose last events were still queued.
  std::vector<int> counted;
  for (;;) {
    const nfds_t count = gathering ? 1 : 2;
    const int rc = ::poll(fds.data(), count, gathering ? gather_ms : -1);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0 && fds[0].revents) return;
    bool any = false;
    counted.clear();
    drain_inotify(inotify_fd_, [&](int wd, std::uint32_t mask, std::string_view) {
      any = true;
      if (folder_event_counts(mask) &&
          std::find(counted.begin(), counted.end(), wd) == counted.end())
        counted.push_back(wd);
    });
    gathering = any;
    if (counted.empty()) continue;
    std::lock_guard lock(mutex_);
    if (after_ == AfterReport::KeepWatching) {
      on_change_();
      continue;
    }
    // Events of a watch removed by a pause (its removal notice among them) were made before
    // that pause, whose report already brings a listing about.
    if (wd_ < 0 || std::find(counted.begin(), counted.end(), wd_) == counted.end()) continue;
    on_change_();
    ::inotify_rm_watch(inotify_fd_, wd_);
    wd_ = -1;
  }
}

// Drive watcher -----------------------------------------------------------------------------

DriveWatcher::DriveWatcher(std::function<void()> on_change, std::string dev, std::string mounts)
    : on_change_(std::move(on_change)) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    log_warn(TARGET, "drive watcher: failed to create /dev watcher",
             {{"error", plimbar::os_error_with_code(errno)}});
  } else if (inotify_add_watch(inotify_fd_, dev.c_str(), IN_CREATE | IN_DELETE | IN_ONLYDIR) < 0) {
    log_warn(TARGET,
             "drive watcher: failed to watch /dev; plugged-but-unmounted devices won't auto-appear",
             {{"error", plimbar::os_error_with_code(errno)}});
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
  mounts_fd_ = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
  if (mounts_fd_ < 0) {
    // Without the mount table the whole watcher stays silent, /dev events included.
    log_warn(TARGET, "drive watcher: failed to open /proc/self/mounts",
             {{"error", plimbar::os_error_with_code(errno)}});
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

DriveWatcher::~DriveWatcher() {
  if (thread_.joinable()) {
    wake(stop_fd_);
    thread_.join();
  }
  for (int fd : {inotify_fd_, mounts_fd_, stop_fd_})
    if (fd >= 0) ::close(fd);
}

void DriveWatcher::run() {
  using Clock = std::chrono::steady_clock;
  std::array<pollfd, 3> fds{pollfd{stop_fd_, POLLIN, 0}, pollfd{mounts_fd_, POLLPRI, 0},
                            pollfd{inotify_fd_, POLLIN, 0}};
  const nfds_t count = inotify_fd_ >= 0 ? 3 : 2;
  bool mounts_ok = true;
  bool armed = false;
  Clock::time_point due{};
  char sink[65536];
  for (;;) {
    int timeout = -1;
    if (armed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    fds[1].fd = mounts_ok ? mounts_fd_ : -1;
    const int rc = ::poll(fds.data(), count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log_warn(TARGET, "drive watcher: poll on /proc/self/mounts failed",
               {{"error", plimbar::os_error_with_code(errno)}});
      return;
    }
    if (fds[0].revents) return;
    bool woke = false;
    if (fds[1].revents & (POLLPRI | POLLERR)) {
      // Reading the table to its end re-arms the notification.
      ::lseek(mounts_fd_, 0, SEEK_SET);
      while (::read(mounts_fd_, sink, sizeof sink) > 0) {
      }
      woke = true;
    } else if (fds[1].revents & POLLNVAL) {
      mounts_ok = false;
    }
    if (count == 3 && (fds[2].revents & POLLIN)) {
      drain_inotify(inotify_fd_, [&](int, std::uint32_t mask, std::string_view name) {
        if (!(mask & (IN_CREATE | IN_DELETE))) return;
        if (!name.empty() && plimbar::is_valid_utf8(name) && is_block_device_name(name))
          woke = true;
      });
    }
    if (woke && !armed) {
      armed = true;
      due = Clock::now() + DRIVE_SETTLE;
    }
    if (armed && Clock::now() >= due) {
      armed = false;
      on_change_();
    }
  }
}

}  // namespace plimbar::app::watch
