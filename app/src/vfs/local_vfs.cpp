#include "vfs/local_vfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <plimbar/unique_fd.hpp>
#include <plimbar_posix/rename.hpp>

#include "plimbar/utf8.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "vfs/listing_rearm.hpp"
#include "vfs/trash.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::vfs {

namespace {

constexpr const char* LOG_TARGET = "plimbar::vfs::local";

std::unexpected<VfsError> os_error(int code = errno) {
  return std::unexpected(VfsError::io(code));
}

// Paths become C strings; a NUL inside would silently cut the path, so it is refused.
VfsResult<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(VfsError::io_message(NUL_IN_PATH));
  }
  return std::string(path);
}

std::string escaped_name(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // Bytes that survive as themselves are copied; invalid ones are written as \xNN.
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len > 1 && i + len <= raw.size() && plimbar::is_valid_utf8(raw.substr(i, len))) {
      out.append(raw.substr(i, len));
      i += len;
      continue;
    }
    if (len == 1 && c >= 0x20 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else if (len == 1 && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    ++i;
  }
  return out + '"';
}

bool read_full(int fd, std::uint8_t* buf, std::size_t want, std::uint64_t offset, bool positioned,
               std::size_t& got) {
  got = 0;
  while (got < want) {
    ssize_t n = positioned ? ::pread(fd, buf + got, want - got, static_cast<off_t>(offset + got))
                           : ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_full(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// O_NONBLOCK: opening a FIFO must not wait forever for a writer; regular files ignore it.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

void fill_from_stat(VfsEntry& e, const struct stat& st) {
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mode = st.st_mode;
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    e.mtime =
        plugin_host::VfsTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  e.is_symlink = S_ISLNK(st.st_mode);
  e.is_dir = S_ISDIR(st.st_mode);
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One record of a batch: where it starts in the block, and what the listing keeps of the
// entry's status until the entry itself is made.
struct Status {
  std::uint64_t size = 0;
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  std::uint32_t mode = 0;
  std::uint32_t offset = 0;
  std::uint8_t bits = 0;
};
constexpr std::uint8_t KEPT = 1;  // the entry's type could be had: it is listed
constexpr std::uint8_t HAS_TIME = 2;
constexpr std::uint8_t IS_DIR = 4;
constexpr std::uint8_t IS_LINK = 8;

// One large read of a folder's records, where each record starts ("." and ".." and deleted
// records left out), and the status of each. Never moved once read, so that other threads
// can work on it while the folder is still being read.
struct Batch {
  std::unique_ptr<char[]> block;
  std::vector<Status> records;

  const char* record(std::size_t i) const { return block.get() + records[i].offset; }
  static const char* name_of(const char* rec) { return rec + offsetof(struct dirent64, d_name); }
};

// Reads the next records of `dirfd` into a new batch; none at the end. A batch may keep no
// record at all: a folder being written to can hand out "." and ".." alone before the rest.
VfsResult<std::unique_ptr<Batch>> read_batch(int dirfd) {
  constexpr std::size_t BLOCK = 256 * 1024;
  auto batch = std::make_unique<Batch>();
  // Left uninitialised: only what the kernel writes is ever read.
  batch->block = std::make_unique_for_overwrite<char[]>(BLOCK);
  ssize_t n;
  do {
    n = ::getdents64(dirfd, batch->block.get(), BLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error();
  if (n == 0) return nullptr;
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    const char* rec = batch->block.get() + at;
    unsigned short reclen;
    std::uint64_t ino;
    std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
    std::memcpy(&ino, rec + offsetof(struct dirent64, d_ino), sizeof ino);
    const char* name = Batch::name_of(rec);
    // A record without an inode number stands for a deleted entry; the C library's own
    // directory reading skips these too.
    if (ino != 0 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      batch->records.push_back({.offset = static_cast<std::uint32_t>(at)});
    }
    at += reclen;
  }
  return batch;
}

// The status of one entry, relative to the folder's descriptor.
void stat_record(int dirfd, const char* rec, Status& out) {
  const char* name = Batch::name_of(rec);
  unsigned char type;
  std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
  struct stat st;
  const bool have = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (type == DT_UNKNOWN) {
    if (!have) return;  // not kept
    type = IFTODT(st.st_mode);
  }
  out.bits = KEPT;
  if (have) {
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = st.st_mode;
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
      out.secs = st.st_mtim.tv_sec;
      out.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
      out.bits |= HAS_TIME;
    }
  }
  if (type == DT_LNK) {
    out.bits |= IS_LINK;
    struct stat target;
    if (::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) out.bits |= IS_DIR;
  } else if (type == DT_DIR) {
    out.bits |= IS_DIR;
  }
}

// The status queries of a listing, handed out in runs to helper threads that start while the
// folder is still being read; the calling thread joins in once it has read everything.
class StatQueue {
 public:
  explicit StatQueue(int dirfd) : dirfd_(dirfd) {}
  StatQueue(const StatQueue&) = delete;
  StatQueue& operator=(const StatQueue&) = delete;
  // Lets the helpers run out of work and joins them, also when the listing failed.
  ~StatQueue() {
    finish();
    helpers_.clear();
  }

  void add(Batch& b) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t begin = 0; begin < b.records.size(); begin += RUN)
        runs_.push_back({&b, begin, std::min(b.records.size(), begin + RUN)});
    }
    wake_.notify_all();
    queued_ += b.records.size();
    const std::size_t cores = std::thread::hardware_concurrency();
    const std::size_t wanted =
        std::min({MAX_HELPERS, cores > 1 ? cores - 1 : std::size_t{0}, queued_ / PER_HELPER});
    try {
      while (helpers_.size() < wanted)
        helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: fewer hands do the work.
    }
  }

  // Called once everything is queued: does what is left and waits for the helpers.
  void drain() {
    finish();
    work();
    helpers_.clear();
  }

 private:
  struct Run {
    Batch* batch;
    std::size_t begin, end;
  };
  static constexpr std::size_t RUN = 256;
  static constexpr std::size_t PER_HELPER = 2048;  // fewer entries are not worth a thread
  static constexpr std::size_t MAX_HELPERS = 3;

  void finish() {
    {
      std::lock_guard lock(mutex_);
      all_queued_ = true;
    }
    wake_.notify_all();
  }

  void work() {
    for (;;) {
      Run run;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return next_ < runs_.size() || all_queued_; });
        if (next_ == runs_.size()) return;
        run = runs_[next_++];
      }
      for (std::size_t i = run.begin; i < run.end; ++i)
        stat_record(dirfd_, run.batch->record(i), run.batch->records[i]);
    }
  }

  const int dirfd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Run> runs_;
  std::size_t next_ = 0;
  bool all_queued_ = false;
  std::size_t queued_ = 0;
  std::vector<std::jthread> helpers_;
};

}  // namespace

VfsEntry entry_from_stat(std::string name, const struct stat& st) {
  VfsEntry e;
  e.name = std::move(name);
  fill_from_stat(e, st);
  return e;
}

const plugin_host::VfsHandle& local_vfs() {
  static const plugin_host::VfsHandle handle = std::make_shared<LocalVfs>();
  return handle;
}

Caps LocalVfs::caps() const {
  Caps c;
  c.writable = c.trash = c.set_perms = c.mkdir = c.write_chunk = true;
  c.random_read = c.stat_tree = true;
  return c;
}

VfsResult<std::vector<VfsEntry>> LocalVfs::list_dir(std::string_view path_in) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  // A watcher of this folder that paused after reporting a change watches again from here on:
  // what changed before is read below, what changes after is reported.
  rearm_before_listing(path_in);
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(VfsError::not_a_directory(std::string(path_in)));
  }
  posix::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error();

  // The status queries are nearly all of a listing's time: in a large folder they are shared
  // out to a few threads while the folder is still being read. The batches outlive the queue,
  // whose helpers work on them.
  std::vector<std::unique_ptr<Batch>> batches;
  std::size_t count = 0;
  {
    StatQueue queue(fd.get());
    for (;;) {
      auto batch = read_batch(fd.get());
      if (!batch) return std::unexpected(batch.error());
      if (!*batch) break;
      if ((*batch)->records.empty()) continue;
      count += (*batch)->records.size();
      batches.push_back(std::move(*batch));
      queue.add(*batches.back());
    }
    queue.drain();
  }

  std::vector<VfsEntry> out;
  out.reserve(count);
  for (auto& batch : batches) {
    for (std::size_t i = 0; i < batch->records.size(); ++i) {
      const Status& s = batch->records[i];
      if (!(s.bits & KEPT)) continue;
      VfsEntry& e = out.emplace_back();
      const std::string_view raw = Batch::name_of(batch->record(i));
      if (is_ascii(raw)) {
        e.name.assign(raw);
      } else {
        e.name = runtime::to_utf8_lossy(raw);
        if (e.name != raw) {
          runtime::log_warn(LOG_TARGET, "non-UTF-8 entry name; rendering lossily",
                            {{"raw", escaped_name(raw)}, {"display", e.name}});
        }
      }
      e.size = s.size;
      e.mode = s.mode;
      if (s.bits & HAS_TIME) e.mtime = plugin_host::VfsTime{s.secs, s.nanos};
      e.is_dir = s.bits & IS_DIR;
      e.is_symlink = s.bits & IS_LINK;
    }
    batch.reset();  // its records are no longer needed
  }
  return out;
}

VfsResult<void> LocalVfs::mkdir(std::string_view path_in) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  if (::mkdir(path->c_str(), 0777) != 0) return os_error();
  return {};
}

VfsResult<void> LocalVfs::rename(std::string_view from_in, std::string_view to_in) const {
  auto from = c_path(from_in);
  if (!from) return std::unexpected(from.error());
  auto to = c_path(to_in);
  if (!to) return std::unexpected(to.error());
  // An existing entry is never replaced; a link that leads nowhere does not count as one.
  const int err = posix::rename_no_replace(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(),
                                           posix::DanglingLink::Absent);
  if (err == EEXIST) return std::unexpected(VfsError::already_exists(std::string(to_in)));
  if (err != 0) return os_error(err);
  return {};
}

VfsResult<void> LocalVfs::remove(std::string_view path_in, plugin_host::RemoveMode mode) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) {
    if (mode == plugin_host::RemoveMode::Recursive) return remove_tree(*path);
    if (::rmdir(path->c_str()) != 0) return os_error();
    return {};
  }
  if (::unlink(path->c_str()) != 0) return os_error();
  return {};
}

VfsResult<void> LocalVfs::trash(std::string_view path_in) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  auto moved = move_to_trash(*path);
  if (!moved) {
    return std::unexpected(VfsError::trash("Error during a `trash` operation: " + moved.error()));
  }
  return {};
}

VfsResult<Bytes> LocalVfs::read(std::string_view path_in, std::uint64_t cap) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  posix::UniqueFd fd(::open(path->c_str(), READ_FLAGS));
  if (!fd) return os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return std::unexpected(VfsError::too_large(size, cap));
  // Up to one byte past the cap: a file that grew since the check fails instead of
  // being read without a bound.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  Bytes out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
  std::size_t got = 0;
  if (!read_full(fd.get(), out.data(), out.size(), 0, false, got)) return os_error();
  out.resize(got);
  if (got == size) {
    // Keep reading in steps while the file is longer than its status said (files in /proc,
    // files still growing), never past the cap.
    for (;;) {
      const std::uint64_t room = limit - out.size();
      if (room == 0) break;
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(room, 64 * 1024));
      const std::size_t at = out.size();
      out.resize(at + step);
      std::size_t n = 0;
      if (!read_full(fd.get(), out.data() + at, step, 0, false, n)) return os_error();
      out.resize(at + n);
      if (n < step) break;
    }
  }
  if (out.size() > cap) return std::unexpected(VfsError::too_large(out.size(), cap));
  return out;
}

VfsResult<void> LocalVfs::write(std::string_view path_in, Bytes data) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  posix::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_error();
  if (!write_full(fd.get(), data.data(), data.size())) return os_error();
  return {};
}

VfsResult<Bytes> LocalVfs::read_range(std::string_view path_in, std::uint64_t offset,
                                      std::uint64_t len) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  posix::UniqueFd fd(::open(path->c_str(), READ_FLAGS));
  if (!fd) return os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Bytes out;
  if (S_ISREG(st.st_mode)) {
    if (offset >= size) return out;
    len = std::min(len, size - offset);
  } else {
    len = std::min<std::uint64_t>(len, 1 << 20);
  }
  out.resize(static_cast<std::size_t>(len));
  std::size_t got = 0;
  if (!read_full(fd.get(), out.data(), out.size(), offset, S_ISREG(st.st_mode), got)) {
    return os_error();
  }
  out.resize(got);
  return out;
}

VfsResult<void> LocalVfs::write_chunk(std::string_view path_in, std::uint64_t offset,
                                      Bytes data) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  const int flags = offset == 0 ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CLOEXEC;
  posix::UniqueFd fd(::open(path->c_str(), flags, 0666));
  if (!fd) return os_error();
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return os_error();
  if (!write_full(fd.get(), data.data(), data.size())) return os_error();
  if (::close(fd.release()) != 0) return os_error();
  return {};
}

VfsResult<VfsEntry> LocalVfs::stat(std::string_view path_in) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return os_error();
  std::string name = split_parent(path_in).second;
  if (name.empty() || path_in == "/" || path_in.find_first_not_of('/') == std::string_view::npos) {
    name = std::string(path_in);
  }
  VfsEntry e = entry_from_stat(std::move(name), st);
  if (e.is_symlink) {
    struct stat target;
    e.is_dir = ::stat(path->c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  return e;
}

VfsResult<TreeStats> LocalVfs::stat_tree(std::string_view path_in) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) return TreeStats{static_cast<std::uint64_t>(st.st_size), 1};
  posix::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  auto stats = tree_stats_at(fd.get(), nullptr);
  if (!stats) return std::unexpected(stats.error());
  return **stats;  // never cancelled: there is no flag
}

VfsResult<void> LocalVfs::set_perms(std::string_view path_in, std::uint32_t mode) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  if (::chmod(path->c_str(), mode & 07777) != 0) {
    if (errno == EACCES || errno == EPERM) {
      return std::unexpected(VfsError::permission_denied(std::string(path_in)));
    }
    return os_error();
  }
  return {};
}

}  // namespace plimbar::vfs
