#pragma once
// Collecting the events of a job, with an optional hook that acts on each one as it arrives
// (for example, setting the cancel flag when the first progress record shows up).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ops/job.hpp"

namespace plimbar::fstest {

using namespace plimbar::ops;

class EventCollector {
 public:
  explicit EventCollector(std::function<void(const JobEvent&)> hook = {}) : hook_(std::move(hook)) {
    auto [tx, rx] = make_event_channel();
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto e = rx.recv()) {
        if (hook_) hook_(*e);
        std::lock_guard l(m_);
        events_.push_back(std::move(*e));
      }
    });
  }
  ~EventCollector() {
    if (thread_.joinable()) finish();
  }
  const EventSender& sender() const { return tx_; }
  // Waits until every sender is gone, then returns everything received.
  std::vector<JobEvent> finish() {
    tx_.reset();
    thread_.join();
    return events_;
  }

 private:
  std::function<void(const JobEvent&)> hook_;
  EventSender tx_;
  std::thread thread_;
  std::mutex m_;
  std::vector<JobEvent> events_;
};

template <class T>
std::vector<T> only(const std::vector<JobEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

inline JobOutcome final_outcome(const std::vector<JobEvent>& events) {
  auto finished = only<event::Finished>(events);
  if (finished.size() != 1) return outcome::Error{"expected exactly one Finished event"};
  return finished.front().outcome;
}

inline std::string error_text(const JobOutcome& o) {
  if (const auto* e = std::get_if<outcome::Error>(&o)) return e->text;
  return std::holds_alternative<outcome::Done>(o) ? "<done>" : "<cancelled>";
}

inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// A small file system of its own, so that a copy can run out of room for real.
class SmallFs {
 public:
  explicit SmallFs(const std::filesystem::path& where, const char* size) : path_(where) {
    std::filesystem::create_directories(path_);
    const std::string opts = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// What a copy keeps of an entry and of everything below it, one line per entry in name order:
// the path relative to `root` ("." for itself), the type, the permission bits under `mask` and
// the modification time to the nanosecond (a link's own). Two trees a copy made alike describe
// alike.
inline std::string describe_kept(const std::filesystem::path& root, mode_t mask = 07777) {
  std::vector<std::string> lines;
  const auto line = [&](const std::filesystem::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      lines.push_back(rel + " missing");
      return;
    }
    char text[96];
    std::snprintf(text, sizeof text, " %c %04o %lld.%09ld",
                  S_ISDIR(st.st_mode)   ? 'd'
                  : S_ISLNK(st.st_mode) ? 'l'
                                        : 'f',
                  static_cast<unsigned>(st.st_mode & mask & 07777),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    lines.push_back(rel + text);
  };
  line(root, ".");
  if (std::filesystem::is_directory(std::filesystem::symlink_status(root))) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      line(e.path(), std::filesystem::relative(e.path(), root).string());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

// Sets the modification time of `p` (not following a link) to `secs` and `nanos`.
inline void set_mtime(const std::filesystem::path& p, long long secs, long nanos) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A tree with what a copy must keep: files private, shared and executable, set-user-ID and
// set-group-ID programs (whose extra bits a copy drops), one file above the chunked-copy size,
// folders 0700 and 0750 (and, with `read_only_folder`, a filled 0500 one that its owner can fill
// only while it is wider), a relative link, and a distinct time with nanoseconds on every
// entry. Owned by `uid` when it is not -1 (the bits are set after the owner: a change of owner
// drops set-user-ID bits).
inline void make_keeper_tree(const std::filesystem::path& root, std::uint64_t large_size,
                             bool read_only_folder, uid_t uid = static_cast<uid_t>(-1)) {
  namespace fs = std::filesystem;
  struct Entry {
    const char* rel;
    mode_t mode;
    std::uint64_t size;  // files
    bool dir;
  };
  std::vector<Entry> entries = {
      {"private.txt", 0600, 1000, false}, {"shared.txt", 0640, 2000, false},
      {"run.sh", 0755, 300, false},       {"suid", 04755, 400, false},
      {"sgid", 02750, 500, false},        {"large.bin", 0600, large_size, false},
      {"closed", 0700, 0, true},          {"closed/inner.txt", 0644, 600, false},
      {"closed/group", 0750, 0, true},    {"closed/group/deep.txt", 0640, 700, false},
  };
  if (read_only_folder) {
    entries.push_back({"kept", 0500, 0, true});
    entries.push_back({"kept/inside.txt", 0444, 800, false});
    entries.push_back({"kept/sub", 0750, 0, true});
  }
  fs::create_directories(root);
  for (const auto& e : entries) {
    if (e.dir) {
      fs::create_directories(root / e.rel);
    } else {
      std::ofstream out(root / e.rel, std::ios::binary);
      out << pattern(e.size, static_cast<unsigned>(e.size));
    }
  }
  fs::create_symlink("private.txt", root / "link");
  // Ownership first, then the bits, then the times deepest first (a folder's time moves with
  // every entry made in it, not with changes of its entries' bits or times).
  if (uid != static_cast<uid_t>(-1)) {
    (void)::lchown(root.c_str(), uid, uid);
    for (const auto& e : fs::recursive_directory_iterator(root))
      (void)::lchown(e.path().c_str(), uid, uid);
  }
  long long secs = 1'500'000'000;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    ::chmod((root / it->rel).c_str(), it->mode);
    secs += 1000;
    set_mtime(root / it->rel, secs, 123'456'789 + static_cast<long>(secs % 997));
  }
  set_mtime(root / "link", 1'400'000'000, 5);
  ::chmod(root.c_str(), 0750);
  set_mtime(root, 1'300'000'000, 999'999'999);
}

}  // namespace plimbar::fstest
