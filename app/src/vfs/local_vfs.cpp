#include "vfs/local_vfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "app/logging.hpp"
#include "util/dirs.hpp"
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
    if (len > 1 && i + len <= raw.size() &&
        util::to_utf8_lossy(raw.substr(i, len)) == raw.substr(i, len)) {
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

// The raw entries of a folder as the kernel hands them out: blocks of records, each block
// filled by one large read, and where each record starts ("." and ".." left out). Blocks are
// never moved, so the record pointers stay valid.
struct RawDir {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<const char*> records;

  std::size_t size() const { return records.size(); }
  unsigned char type(std::size_t i) const {
    unsigned char t;
    std::memcpy(&t, records[i] + offsetof(struct dirent64, d_type), sizeof t);
    return t;
  }
  const char* c_name(std::size_t i) const { return records[i] + offsetof(struct dirent64, d_name); }
  std::string_view name(std::size_t i) const { return c_name(i); }
};

VfsResult<RawDir> read_dirents(int dirfd) {
  constexpr std::size_t BLOCK = 256 * 1024;
  RawDir raw;
  for (;;) {
    // Left uninitialised: only what the kernel writes is ever read.
    auto block = std::make_unique_for_overwrite<char[]>(BLOCK);
    const ssize_t n = ::getdents64(dirfd, block.get(), BLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const char* rec = block.get() + at;
      unsigned short reclen;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      const char* name = rec + offsetof(struct dirent64, d_name);
      std::uint64_t ino;
      std::memcpy(&ino, rec + offsetof(struct dirent64, d_ino), sizeof ino);
      // A record without an inode number stands for a deleted entry; the C library's own
      // directory reading skips these too.
      if (ino != 0 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        raw.records.push_back(rec);
      }
      at += reclen;
    }
    raw.blocks.push_back(std::move(block));
  }
  return raw;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The per-entry status work of a listing. Each index is written by one thread only.
struct StatJob {
  int dirfd;
  const RawDir& raw;
  std::vector<VfsEntry>& out;
  std::vector<unsigned char>& keep;  // 0: the entry's type could not be had; left out
};

// Everything of entry `i` but its name.
void stat_entry(const StatJob& job, std::size_t i) {
  const char* name = job.raw.c_name(i);
  struct stat est;
  const bool have = ::fstatat(job.dirfd, name, &est, AT_SYMLINK_NOFOLLOW) == 0;
  unsigned char type = job.raw.type(i);
  if (type == DT_UNKNOWN) {
    if (!have) {
      job.keep[i] = 0;
      return;
    }
    type = IFTODT(est.st_mode);
  }
  VfsEntry& e = job.out[i];
  if (have) fill_from_stat(e, est);
  e.is_symlink = type == DT_LNK;
  if (e.is_symlink) {
    struct stat target;
    e.is_dir = ::fstatat(job.dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  } else {
    e.is_dir = type == DT_DIR;
  }
}

// Runs the status queries of `job`, on up to a few helper threads for large folders, while
// the calling thread does `own_work` and then joins in on the queries.
template <class F>
void run_stat_job(const StatJob& job, F&& own_work) {
  constexpr std::size_t PER_HELPER = 2048;  // fewer entries than this are not worth a thread
  constexpr std::size_t MAX_HELPERS = 3;
  constexpr std::size_t CHUNK = 256;
  const std::size_t n = job.out.size();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(CHUNK, std::memory_order_relaxed);
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + CHUNK);
      for (std::size_t i = begin; i < end; ++i)
        stat_entry(job, i);
    }
  };
  const std::size_t cores = std::thread::hardware_concurrency();
  const std::size_t wanted =
      std::min({MAX_HELPERS, cores > 1 ? cores - 1 : std::size_t{0}, n / PER_HELPER});
  std::vector<std::jthread> helpers;  // joined on the way out, whatever happens
  try {
    helpers.reserve(wanted);
    for (std::size_t h = 0; h < wanted; ++h)
      helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: the calling thread does the rest alone.
  }
  own_work();
  work();
}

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
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(VfsError::not_a_directory(std::string(path_in)));
  }
  Fd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error();
  auto raw = read_dirents(fd.get());
  if (!raw) return std::unexpected(raw.error());

  // Names first (the warnings for non-UTF-8 names are logged here, in listing order), then a
  // status query per entry relative to the folder's descriptor, shared by a few threads for
  // large folders: the status queries are nearly all of the time a listing takes.
  std::vector<VfsEntry> out(raw->size());
  std::vector<unsigned char> keep(out.size(), 1);
  StatJob job{fd.get(), *raw, out, keep};
  run_stat_job(job, [&] {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string_view name = raw->name(i);
      if (is_ascii(name)) {
        out[i].name.assign(name);
        continue;
      }
      out[i].name = util::to_utf8_lossy(name);
      if (out[i].name != name) {
        app::log_warn(LOG_TARGET, "non-UTF-8 entry name; rendering lossily",
                      {{"raw", escaped_name(name)}, {"display", out[i].name}});
      }
    }
  });
  if (std::find(keep.begin(), keep.end(), 0) != keep.end()) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (keep[i] && w != i) out[w] = std::move(out[i]);
      w += keep[i];
    }
    out.resize(w);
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
  // One step: checking for the target first and renaming afterwards would race.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST) {
    struct stat lst, st;
    const bool dangling = ::lstat(to->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
                          ::stat(to->c_str(), &st) != 0 && errno == ENOENT;
    if (!dangling) return std::unexpected(VfsError::already_exists(std::string(to_in)));
    // Swap the entry with the dangling link, then drop the link, which now sits at `from`.
    // Should anything else have taken its place meanwhile, swap back and refuse.
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_EXCHANGE) != 0) {
      return os_error();
    }
    if (::lstat(from->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
        ::stat(from->c_str(), &st) != 0) {
      if (::unlink(from->c_str()) != 0) return os_error();
      return {};
    }
    ::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_EXCHANGE);
    return std::unexpected(VfsError::already_exists(std::string(to_in)));
  }
  if (errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: the best left is a check before the rename.
    struct stat st;
    if (::stat(to->c_str(), &st) == 0) {
      return std::unexpected(VfsError::already_exists(std::string(to_in)));
    }
    if (::rename(from->c_str(), to->c_str()) == 0) return {};
  }
  return os_error();
}

VfsResult<void> LocalVfs::remove(std::string_view path_in, bool recursive) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) {
    if (recursive) return remove_tree(*path);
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
  Fd fd(::open(path->c_str(), READ_FLAGS));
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
  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_error();
  if (!write_full(fd.get(), data.data(), data.size())) return os_error();
  return {};
}

VfsResult<Bytes> LocalVfs::read_range(std::string_view path_in, std::uint64_t offset,
                                      std::uint64_t len) const {
  auto path = c_path(path_in);
  if (!path) return std::unexpected(path.error());
  Fd fd(::open(path->c_str(), READ_FLAGS));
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
  Fd fd(::open(path->c_str(), flags, 0666));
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
  Fd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
