#include "ops/local_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>
#include <plimbar_posix/os.hpp>
#include <plimbar_posix/rename.hpp>
#include <plimbar_posix/replacer.hpp>

#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "vfs/tree_walk.hpp"

namespace plimbar::ops {

namespace {

constexpr const char* LOG_TARGET = "plimbar::ops";

std::string io_text(int code) {
  return plimbar::os_error_with_code(code);
}

// A failure with the system error code behind it (0 when there is none).
struct Failure {
  std::string text;
  int code = 0;
};

std::unexpected<Failure> fail(std::string text, int code = 0) {
  return std::unexpected(Failure{std::move(text), code});
}

std::unexpected<Failure> fail_errno(int code) {
  return std::unexpected(Failure{io_text(code), code});
}

template <class T = void>
using Res = std::expected<T, Failure>;

std::string walk_error(const std::string& path, int code) {
  return "IO error for operation on " + path + ": " + io_text(code);
}

std::string join(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

// Creates a folder and its missing parents (0777 before the umask); an existing folder is fine.
Res<> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail_errno(ec.value());
  return {};
}

std::string parent_of(const std::string& path) {
  auto [parent, name] = vfs::split_parent(path);
  (void)name;
  return parent;
}

// The new file of a copy: nameless until it is complete (or under a locked temporary name
// where the file system refuses that), so a cancelled, failed or killed copy leaves nothing.
// It takes the permission bits and modification time of the source whose status is `src`, a
// replacement too; an existing file is replaced (a link there included, not followed) only when
// replacing was chosen, and synced first: its data must be on disk before the old one goes.
Res<posix::Replacer> make_temp(const std::string& final_path, ReplaceMode replace,
                               const struct stat& src) {
  posix::ReplaceOptions options;
  options.mode = replace;
  options.sync = posix::SyncMode::WhenReplacing;
  options.new_file_mode = src.st_mode & PERMISSION_BITS;
  options.apply_umask = false;
  options.modified = src.st_mtim;
  options.keep_replaced_mode = false;
  options.follow_links = false;
  auto r = posix::Replacer::begin(final_path, options);
  if (!r) return fail_errno(r.error().code);
  return std::move(*r);
}

// Gives the finished file its name.
Res<> publish(posix::Replacer& t, const std::string& shown_dst) {
  if (auto r = t.commit(); !r) {
    if (r.error().exists()) return fail("target already exists: " + shown_dst);
    return fail_errno(r.error().code);
  }
  return {};
}

// Copies up to `len` bytes (all when len is the largest value) from one descriptor to the
// other at their current positions. In-kernel copy first, a buffer when the kernel refuses.
//
// A source with fewer blocks than its length has holes: those are not read but stepped over,
// in the new file too, which leaves a hole there as well (the new file starts empty), so a
// sparse file copies in the time of its data and takes no more room than the original. A hole
// is stepped over `len` bytes at a time and counts as bytes copied, like the zeros it reads
// as, so the caller's progress and cancel checks come where they come for data.
struct Pump {
  std::unique_ptr<std::uint8_t[]> buffer;
  bool kernel = true;
  bool sparse = false;       // look for holes in the source
  off_t pos = 0;             // source offset reached, holes included
  off_t data_end = 0;        // end of the data at `pos`, once known
  off_t hole_end = 0;        // end of the hole at `pos`, once known
  bool hole_to_end = false;  // that hole runs to the end of the source

  explicit Pump(const struct stat& src) : sparse(looks_sparse(src)) {}

  static bool looks_sparse(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_blocks < st.st_size / 512;
  }

  // Bytes copied or stepped over (0 at the end of the source), or -errno.
  ssize_t step(int in, int out, std::size_t len) {
    if (sparse && pos >= data_end && pos >= hole_end) {
      if (const int err = find_stretch(in); err != 0) return -err;
    }
    if (sparse && pos < hole_end) return step_over(in, out, len);
    if (sparse) len = std::min(len, static_cast<std::size_t>(data_end - pos));
    const ssize_t n = copy(in, out, len);
    if (n > 0) pos += n;
    return n;
  }

 private:
  // What lies at `pos`: data up to `data_end`, a hole up to `hole_end`, or the end of the
  // source (`data_end` == `pos`). 0, or the error code.
  int find_stretch(int in) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return plain_from_here(in);  // no hole support here
      // No data from `pos` on: up to the present end of the source it is all hole.
      struct stat st;
      if (::fstat(in, &st) != 0) return errno;
      if (st.st_size > pos) {
        hole_end = st.st_size;
        hole_to_end = true;
      } else {
        data_end = pos;
      }
      return 0;
    }
    if (data > pos) {
      hole_end = data;
      hole_to_end = false;
      return 0;
    }
    const off_t hole = ::lseek(in, pos, SEEK_HOLE);
    if (hole <= pos) return plain_from_here(in);  // changed meanwhile
    if (::lseek(in, pos, SEEK_SET) < 0) return errno;
    data_end = hole;
    return 0;
  }

  // Goes on as a plain copy from `pos`, where zeros are read as they come.
  int plain_from_here(int in) {
    sparse = false;
    return ::lseek(in, pos, SEEK_SET) < 0 ? errno : 0;
  }

  // Steps up to `len` bytes over the hole; at its end both files move on past it, and a hole
  // that ends the source gives the new file the source's length.
  ssize_t step_over(int in, int out, std::size_t len) {
    const off_t n = static_cast<off_t>(std::min(len, static_cast<std::size_t>(hole_end - pos)));
    pos += n;
    if (pos == hole_end) {
      if (::lseek(in, pos, SEEK_SET) < 0 || ::lseek(out, pos, SEEK_SET) < 0) return -errno;
      if (hole_to_end && ::ftruncate(out, pos) != 0) return -errno;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t copy(int in, int out, std::size_t len) {
    if (len == 0) return 0;
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, len, 0);
      if (n >= 0) return n;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return -errno;
      }
      kernel = false;
    }
    if (!buffer) buffer = std::make_unique<std::uint8_t[]>(COPY_CHUNK);
    len = std::min(len, COPY_CHUNK);
    ssize_t n;
    do {
      n = ::read(in, buffer.get(), len);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n < 0 ? -errno : 0;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buffer.get() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      written += static_cast<std::size_t>(w);
    }
    return n;
  }
};

void send_progress(const EventSender& progress, const std::string& name, const CopyCounters& c) {
  progress.send(event::Progress{name, c.bytes_done, c.files_done});
}

// Where the bytes go: `dst` itself, or the file a link at `dst` points to (written through,
// as an overwrite of that file). A dangling link is refused rather than followed to create a
// file wherever it points.
struct Target {
  std::string path;
  bool existed = false;
};

Res<Target> resolve_target(const std::string& src, const std::string& dst, bool chunked,
                           ReplaceMode replace) {
  Target t{dst, false};
  struct stat lst;
  if (::lstat(dst.c_str(), &lst) != 0) {
    if (errno == ENOENT) return t;
    return fail_errno(errno);
  }
  struct stat st;
  if (S_ISLNK(lst.st_mode)) {
    if (::stat(dst.c_str(), &st) != 0) {
      if (errno == ENOENT) return fail("not writing through dangling symlink: " + dst);
      return fail_errno(errno);
    }
    char* real = ::realpath(dst.c_str(), nullptr);
    if (!real) return fail_errno(errno);
    t.path = real;
    std::free(real);
  } else {
    st = lst;
  }
  t.existed = true;
  if (replace != ReplaceMode::Replace) {
    if (chunked) return fail(io_text(EEXIST), EEXIST);
    return fail("target already exists: " + dst);
  }
  // The same file under another name (the path itself, a hard link, a link to it): writing
  // it would destroy the source.
  struct stat sst;
  if (::stat(src.c_str(), &sst) == 0 && sst.st_dev == st.st_dev && sst.st_ino == st.st_ino) {
    return fail("cannot copy a file onto itself: " + dst);
  }
  return t;
}

enum class Walk { Done, Cancelled };

// The next entry of a folder being walked; none at its end. A folder that cannot be read on
// is a walk error, as one that cannot be opened.
Res<const dirent*> next_entry(DIR* d, const std::string& dir) {
  errno = 0;
  const dirent* e = ::readdir(d);
  if (e == nullptr && errno != 0) return fail(walk_error(dir, errno), errno);
  return e;
}

// Every folder of the tree is walked: one that cannot be (refused, or gone meanwhile) ends the
// measurement with its walk error, as it would end the copy.
std::expected<Walk, std::string> measure_tree(const std::string& dir,
                                              std::pair<std::uint64_t, std::uint64_t>& totals) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(walk_error(dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    auto next = next_entry(d, dir);
    if (!next) return std::unexpected(std::move(next.error().text));
    const dirent* e = *next;
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string path = join(dir, e->d_name);
    unsigned char type = e->d_type;
    struct stat st;
    bool have = false;
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(walk_error(path, errno));
      have = true;
      type = IFTODT(st.st_mode);
    }
    if (type == DT_REG) {
      if (!have && ::lstat(path.c_str(), &st) != 0) st.st_size = 0;
      totals.first += static_cast<std::uint64_t>(st.st_size);
      totals.second += 1;
    } else if (type == DT_DIR) {
      auto r = measure_tree(path, totals);
      if (!r) return r;
    }
  }
  return Walk::Done;
}

Res<> copy_file_impl(const std::string& src, const std::string& dst, ReplaceMode replace,
                     CopyCounters& counters, const std::string& name, const CancelFlag& cancel,
                     const CancelFlag& quit, const EventSender& progress);

Res<std::uint64_t> copy_small_file(const std::string& src, const std::string& dst,
                                   ReplaceMode replace, const struct stat& sst,
                                   const std::string& name);

// A link takes its source's modification time where the system allows; a link's own
// permission bits mean nothing on Linux.
void keep_link_time(const std::string& dst, const struct stat& src) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
  (void)::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The first failure to finish a made folder, with the folder's path; any thread may note one.
class FinishFailures {
 public:
  void note(const std::string& path, int code) {
    if (code == 0) return;
    std::lock_guard lock(mutex_);
    if (!first_) first_.emplace(path, Failure{walk_error(path, code), code});
  }
  std::optional<std::pair<std::string, Failure>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(first_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::string, Failure>> first_;
};

// A folder this copy made, open while anything may still be written into it. Its own walk,
// each of its files waiting in or copied by the small-file pool, and each folder made inside it
// hold a reference; the last one to let go gives it its source's bits and time, and only then
// lets go of the made folder around it. So a folder is finished after all it holds, on
// whichever thread wrote last, and a folder whose bits shut its owner out (0500, 0000) is shut
// only once nothing below it needs writing.
class OpenFolder {
 public:
  OpenFolder(MadeFolder made, std::shared_ptr<OpenFolder> outer, FinishFailures& failures)
      : made_(std::move(made)), outer_(std::move(outer)), failures_(failures) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { failures_.note(made_.path, finish_folder(made_)); }

 private:
  MadeFolder made_;
  std::shared_ptr<OpenFolder> outer_;  // released after this one is finished
  FinishFailures& failures_;
};
using FolderRef = std::shared_ptr<OpenFolder>;

// Small files of a tree are copied by a few threads at once: each one costs a handful of
// system calls and little data, so one thread leaves the disk and the other cores idle. The
// walk, folders, links and large files stay on the calling thread, which alone sends
// progress; every file is still written nameless and linked into place when complete.
class SmallFilePool {
 public:
  struct Job {
    std::string src, dst, name;
    struct stat st;
    FolderRef folder;  // the made folder the file goes into, held until the file is done
  };

  SmallFilePool(unsigned threads, ReplaceMode replace, const CancelFlag& cancel)
      : replace_(replace), cancel_(cancel) {
    for (unsigned i = 0; i < threads; ++i)
      workers_.emplace_back([this] { work(); });
  }
  SmallFilePool(const SmallFilePool&) = delete;
  SmallFilePool& operator=(const SmallFilePool&) = delete;
  ~SmallFilePool() { finish(); }

  // Queues one file, waiting while the queue is full; dropped when the copy is stopping.
  void add(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < QUEUE_LIMIT || stopping(); });
    if (stopping()) {
      lock.unlock();  // letting go of its folder may finish that folder
      return;
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }

  // Waits for every queued file, then ends the threads.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
  }

  // Bytes of the files finished since the last call.
  std::uint64_t take_bytes() { return bytes_.exchange(0); }
  // The failure that must end the copy, once one happened.
  std::optional<Failure> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  static constexpr std::size_t QUEUE_LIMIT = 512;

  bool stopping() const { return failure_.has_value() || cancel_.is_set(); }

  void work() {
    for (;;) {
      // One job per turn: its folder is let go as soon as the file is done or dropped.
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        if (stopping()) continue;
      }
      auto r = copy_small_file(job.src, job.dst, replace_, job.st, job.name);
      if (r) {
        bytes_ += *r;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(r.error());
      room_.notify_all();
    }
  }

  const ReplaceMode replace_;
  const CancelFlag& cancel_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::optional<Failure> failure_;
  std::atomic<std::uint64_t> bytes_{0};
  std::vector<std::thread> workers_;
};

// Threads for small files: one per core, at most four; none on a single core.
unsigned small_file_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, 4u);
}

struct TreeCopy {
  const CancelFlag& cancel;
  const CancelFlag& quit;
  const EventSender& progress;
  CopyCounters& counters;
  LocalCopyReport& report;
  ReplaceMode replace;
  SmallFilePool* pool;
  FinishFailures& finished;
  mode_t umask;

  // Takes in the bytes of the files the pool's threads finished.
  void collect() {
    if (pool == nullptr) return;
    counters.bytes_done += pool->take_bytes();
  }

  // Copies a folder's tree into `dst_dir` (`top`: its record when the copy made it), waiting
  // for the pool's files; a failure of one of them ends it. Every made folder is finished by
  // the time it returns, however the copy ended.
  Res<Walk> copy_tree(const std::string& src_dir, const std::string& dst_dir, FolderRef top) {
    auto r = copy_dir(src_dir, dst_dir, "", std::move(top));
    if (pool != nullptr) {
      pool->finish();
      collect();
      if (auto f = pool->failure(); f && r) return std::unexpected(std::move(*f));
    }
    if (r && *r == Walk::Done) {
      if (auto f = finished.take()) return std::unexpected(std::move(f->second));
      send_progress(progress, last_name, counters);
    }
    return r;
  }

  std::string last_name;

  // `here`: the innermost folder this copy made that holds `dst_dir`, held until the walk of
  // this folder is over.
  Res<Walk> copy_dir(const std::string& src_dir, const std::string& dst_dir, const std::string& rel,
                     FolderRef here) {
    DIR* d = ::opendir(src_dir.c_str());
    if (!d) {
      const int err = errno;
      return fail(walk_error(src_dir, err), err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
      auto next = next_entry(d, src_dir);
      if (!next) return std::unexpected(std::move(next.error()));
      const dirent* e = *next;
      if (e == nullptr) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (cancel.is_set()) return Walk::Cancelled;
      if (pool != nullptr) {
        if (auto f = pool->failure()) return std::unexpected(std::move(*f));
      }
      const std::string src = join(src_dir, e->d_name);
      const std::string dst = join(dst_dir, e->d_name);
      const std::string sub_rel = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
      auto r = copy_entry(src, dst, sub_rel, here);
      if (!r || *r == Walk::Cancelled) return r;
    }
    return Walk::Done;
  }

  Res<Walk> copy_entry(const std::string& src, const std::string& dst, const std::string& rel,
                       const FolderRef& here) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) {
      const int err = errno;
      return fail(walk_error(src, err), err);
    }
    if (S_ISDIR(st.st_mode)) {
      auto made = make_folder_for(dst, st, umask);
      if (!made) return fail_errno(made.error());
      FolderRef inner = here;
      if (*made) inner = std::make_shared<OpenFolder>(std::move(**made), here, finished);
      return copy_dir(src, dst, rel, std::move(inner));
    }
    if (S_ISREG(st.st_mode)) {
      counters.files_done += 1;
      std::string shown = runtime::to_utf8_lossy(rel);
      collect();
      send_progress(progress, shown, counters);
      last_name = shown;
      if (pool != nullptr && static_cast<std::uint64_t>(st.st_size) <= CHUNKED_COPY_THRESHOLD) {
        pool->add({src, dst, std::move(shown), st, here});
        return Walk::Done;
      }
      auto r = copy_file_impl(src, dst, replace, counters, shown, cancel, quit, progress);
      if (!r) return std::unexpected(r.error());
      return Walk::Done;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t len;
      for (;;) {
        len = ::readlink(src.c_str(), text.data(), text.size());
        if (len < 0) return fail_errno(errno);
        if (static_cast<std::size_t>(len) < text.size()) break;
        text.resize(text.size() * 2);
      }
      text.resize(static_cast<std::size_t>(len));
      if (::symlink(text.c_str(), dst.c_str()) != 0) return fail_errno(errno);
      keep_link_time(dst, st);
      return Walk::Done;
    }
    report.skipped_special.push_back(src);
    return Walk::Done;
  }
};

// The folder of a folder item: missing parents are plain new folders, the item's own folder
// follows its source. Its record when this copy made it, else none.
Res<FolderRef> open_item_folder(const std::string& dst, const struct stat& src, mode_t umask,
                                FinishFailures& finished) {
  if (dst.find('/') != std::string::npos) {
    if (auto r = create_dirs(parent_of(dst)); !r) return std::unexpected(r.error());
  }
  auto made = make_folder_for(dst, src, umask);
  if (!made) return fail_errno(made.error());
  if (!*made) return FolderRef{};
  return std::make_shared<OpenFolder>(std::move(**made), nullptr, finished);
}

}  // namespace

unsigned process_umask() {
  return posix::process_umask();
}

std::expected<std::optional<MadeFolder>, int> make_folder_for(const std::string& dst,
                                                              const struct stat& src,
                                                              mode_t umask) {
  const mode_t filling = (src.st_mode & PERMISSION_BITS) | S_IRWXU;
  if (::mkdir(dst.c_str(), filling) != 0) {
    if (errno != EEXIST) return std::unexpected(errno);
    // A folder, or a link to one, is merged into and left as it is.
    struct stat st;
    if (::stat(dst.c_str(), &st) != 0) return std::unexpected(EEXIST);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return std::nullopt;
  }
  // A umask that takes the owner's own bits would keep the copy from filling the folder.
  if ((umask & S_IRWXU) != 0 && ::chmod(dst.c_str(), filling) != 0) return std::unexpected(errno);
  return MadeFolder{dst, src.st_mode & PERMISSION_BITS, src.st_mtim};
}

int finish_folder(const MadeFolder& folder) {
  // The time after the bits: changing the bits leaves the modification time alone.
  if (::chmod(folder.path.c_str(), folder.mode) != 0) return errno;
  const struct timespec times[2] = {{0, UTIME_OMIT}, folder.mtime};
  if (::utimensat(AT_FDCWD, folder.path.c_str(), times, 0) != 0) return errno;
  return 0;
}

int rename_into_place(const std::string& from, const std::string& to, ReplaceMode replace) {
  if (replace == ReplaceMode::Replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  return posix::rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                  posix::DanglingLink::Occupies);
}

std::expected<void, std::string> check_not_into_itself(const std::string& src,
                                                       const std::string& dst) {
  struct stat sst;
  if (::stat(src.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode)) return {};
  std::string cur = dst;
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0 && st.st_dev == sst.st_dev && st.st_ino == sst.st_ino) {
      return std::unexpected("cannot copy a folder into itself: " + src + " to " + dst);
    }
    std::string parent = parent_of(cur);
    if (parent == cur || parent == "." || cur.empty()) break;
    cur = std::move(parent);
  }
  return {};
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> measure_copy_items(
    const std::vector<CopyItem>& items) {
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
  for (const auto& item : items) {
    struct stat st;
    if (::lstat(item.src.c_str(), &st) != 0) return std::unexpected(io_text(errno));
    if (S_ISDIR(st.st_mode)) {
      auto r = measure_tree(item.src, totals);
      if (!r) return std::unexpected(r.error());
    } else {
      totals.first += static_cast<std::uint64_t>(st.st_size);
      totals.second += 1;
    }
  }
  return totals;
}

std::expected<LocalCopyReport, std::string> copy_tree_local(std::vector<CopyItem> items,
                                                            CancelFlag cancel, CancelFlag quit,
                                                            EventSender progress) {
  CopyCounters counters;
  LocalCopyReport report;
  for (const auto& item : items) {
    if (cancel.is_set()) return report;
    struct stat st;
    if (::lstat(item.src.c_str(), &st) != 0) return std::unexpected(io_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = check_not_into_itself(item.src, item.dst); !ok) {
        return std::unexpected(ok.error());
      }
      const mode_t umask = posix::process_umask();
      FinishFailures finished;  // outlives the pool, whose threads may finish folders
      auto top = open_item_folder(item.dst, st, umask, finished);
      if (!top) return std::unexpected(std::move(top.error().text));
      std::optional<SmallFilePool> pool;
      if (const unsigned threads = small_file_threads(); threads > 0)
        pool.emplace(threads, item.replace, cancel);
      TreeCopy walk{
          cancel,   quit, progress, counters, report, item.replace, pool ? &*pool : nullptr,
          finished, umask};
      auto r = walk.copy_tree(item.src, item.dst, std::move(*top));
      if (!r) return std::unexpected(r.error().text);
      if (*r == Walk::Cancelled) return report;
    } else {
      Res<> r;
      if (item.dst.find('/') != std::string::npos) r = create_dirs(parent_of(item.dst));
      if (r) {
        counters.files_done += 1;
        r = copy_file_impl(item.src, item.dst, item.replace, counters, item_name(item.src), cancel,
                           quit, progress);
      }
      if (!r) return std::unexpected(std::move(r.error().text));
    }
  }
  return report;
}

std::expected<void, std::string> copy_file_chunked(const std::string& src, const std::string& dst,
                                                   ReplaceMode replace, CopyCounters& counters,
                                                   const std::string& name,
                                                   const CancelFlag& cancel, const CancelFlag& quit,
                                                   const EventSender& progress) {
  auto r = copy_file_impl(src, dst, replace, counters, name, cancel, quit, progress);
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

namespace {

Res<> copy_file_impl(const std::string& src, const std::string& dst, ReplaceMode replace,
                     CopyCounters& counters, const std::string& name, const CancelFlag& cancel,
                     const CancelFlag& quit, const EventSender& progress) {
  (void)quit;  // cancelled copies never keep a partial file, quitting or not
  const auto started = std::chrono::steady_clock::now();
  struct stat sst;
  const bool have_src = ::stat(src.c_str(), &sst) == 0;
  const std::uint64_t size = have_src ? static_cast<std::uint64_t>(sst.st_size) : UINT64_MAX;
  const bool chunked = size > CHUNKED_COPY_THRESHOLD;

  if (!chunked) {
    if (dst.find('/') != std::string::npos) {
      auto target = resolve_target(src, dst, false, replace);
      if (!target) return std::unexpected(target.error());
      if (auto r = create_dirs(parent_of(target->path)); !r) return r;
    }
    // Checked before opening, so that a named pipe cannot block the copy.
    if (!have_src || !S_ISREG(sst.st_mode)) return fail(NOT_A_REGULAR_FILE);
    auto copied = copy_small_file(src, dst, replace, sst, name);
    if (!copied) return std::unexpected(copied.error());
    counters.bytes_done += *copied;
    send_progress(progress, name, counters);
    return {};
  }

  posix::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail_errno(errno);
  // The bits and time of the file actually read (its status taken before any byte is).
  struct stat opened;
  if (::fstat(in.get(), &opened) != 0) return fail_errno(errno);
  auto target = resolve_target(src, dst, true, replace);
  if (!target) return std::unexpected(target.error());
  auto tmp = make_temp(target->path, replace, opened);
  if (!tmp) return std::unexpected(tmp.error());
  Pump pump(opened);
  auto stamp = progress_start_stamp();
  std::uint64_t copied = 0;
  // Where the writeback asked for so far ends.
  std::uint64_t written_back = 0;
  for (;;) {
    // A cancelled copy drops what it wrote: a partial file under the final name would pass
    // for a whole one, and an old file there stays as it was.
    if (cancel.is_set()) return {};
    ssize_t n = pump.step(in.get(), tmp->fd(), COPY_CHUNK);
    if (n < 0) return fail_errno(static_cast<int>(-n));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The disk is set to work on what was copied as the copy goes on, rather than once the
    // kernel's dirty-page limits are reached: a large copy ends nearer to when its bytes are
    // on disk, and its dirty pages do not pile up in memory. Only a hint: where the file
    // system cannot take it, the pages are written back as always.
    if (copied - written_back >= WRITEBACK_STEP) {
      (void)::sync_file_range(tmp->fd(), static_cast<off_t>(written_back),
                              static_cast<off_t>(copied - written_back), SYNC_FILE_RANGE_WRITE);
      written_back = copied;
    }
    counters.bytes_done += static_cast<std::uint64_t>(n);
    if (progress_due(stamp)) send_progress(progress, name, counters);
  }
  if (auto r = publish(*tmp, dst); !r) return r;
  send_progress(progress, name, counters);
  log_file_done("copy", name, copied, std::chrono::steady_clock::now() - started);
  return {};
}

// A file of at most the chunk threshold, whose status `sst` was read already: written whole
// into a nameless file that gets its name when complete. Its folder exists.
Res<std::uint64_t> copy_small_file(const std::string& src, const std::string& dst,
                                   ReplaceMode replace, const struct stat& sst,
                                   const std::string& name) {
  const auto started = std::chrono::steady_clock::now();
  auto target = resolve_target(src, dst, false, replace);
  if (!target) return std::unexpected(target.error());
  posix::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail_errno(errno);
  auto tmp = make_temp(target->path, replace, sst);
  if (!tmp) return std::unexpected(tmp.error());
  Pump pump(sst);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = pump.step(in.get(), tmp->fd(), 1 << 30);
    if (n < 0) return fail_errno(static_cast<int>(-n));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (auto r = publish(*tmp, dst); !r) return std::unexpected(r.error());
  log_file_done("copy", name, copied, std::chrono::steady_clock::now() - started);
  return copied;
}

}  // namespace

}  // namespace plimbar::ops
