/*
 * Builds a new file beside its target and gives it the target's name only once it is complete.
 * begin() settles the path, opens the folder and gets a file, unnamed where possible, else a
 * locked temporary; the caller then writes through fd() or by path; commit() sets owner, mode and
 * time, flushes, and links or renames the file into place. The folder is held open throughout, so
 * the new name lands there even if its path changes meanwhile. The flock on a temporary tells the
 * clean-up that its writer still lives. The default hooks and the set of cleaned folders are
 * shared process-wide.
 */
#include "plimbar_posix/replacer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <plimbar/os_error.hpp>

#include "plimbar_posix/os.hpp"
#include "plimbar_posix/rename.hpp"

namespace plimbar::posix {
namespace {

ReplaceError fail(int code, std::string_view step, const std::string& path) {
  return ReplaceError{code, std::string(step) + " " + path + ": " + plimbar::os_error_text(code)};
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // The root keeps its slash: "/a" gives "/" and "a". A path ending in a slash gives an empty
  // name, which begin() refuses.
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string random_suffix() {
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    // No random source: the clock and the address space still give distinct names; a clash
    // only costs another attempt.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t mix = static_cast<std::uint64_t>(ts.tv_nsec) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32) ^
                        reinterpret_cast<std::uintptr_t>(&ts);
    for (auto& b : raw) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string out;
  for (unsigned char b : raw)
    out += ALNUM[b % 62];
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Folders whose stale temporaries this process has already removed.
std::mutex cleaned_mutex;
// Keyed by device and inode, so two paths to one folder count once.
std::set<std::pair<dev_t, ino_t>> cleaned_folders;

void remove_stale_in(int dir) {
  // A descriptor of its own, because closedir closes it while the caller's `dir` must stay open.
  int scan_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DIR* d = ::fdopendir(scan_fd);
  if (d == nullptr) {
    ::close(scan_fd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(TEMP_PREFIX)) continue;
    // O_NOFOLLOW refuses a symbolic link under the prefix, and O_NONBLOCK keeps a FIFO or the like
    // from stalling the scan.
    UniqueFd f(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) continue;
    struct stat held {
    }, named{};
    if (::fstat(f.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A live writer holds the lock for as long as it writes.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was checked is removed, not one put under the name since.
    if (::fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(dir, e->d_name, 0);
  }
  ::closedir(d);
}

void remove_stale_once(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return;
  {
    std::lock_guard lock(cleaned_mutex);
    // The folder is marked before the scan and the mutex is let go, so a second thread carries on
    // at once instead of waiting for the scan to end.
    if (!cleaned_folders.insert({st.st_dev, st.st_ino}).second) return;
  }
  remove_stale_in(dir);
}

// Creates and locks a new temporary in `dir`; its name goes to `name`.
int create_locked_temp(int dir, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = std::string(TEMP_PREFIX) + random_suffix();
    // O_EXCL turns a clash of names into EEXIST, so a file made by someone else is never taken
    // over. Mode 0600 keeps the unfinished content to the owner until commit() sets the final
    // bits.
    UniqueFd f(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // This one waits, unlike the clean-up's own attempt: a clean-up may hold the lock just while
    // it checks the file.
    if (::flock(f.get(), LOCK_EX) != 0) {
      int err = errno;
      ::unlinkat(dir, candidate.c_str(), 0);
      // unlinkat may overwrite errno, and the caller reports the lock's error from it.
      errno = err;
      return -1;
    }
    // Between the create and the lock, another process's clean-up may have taken the name
    // away: then the file we hold is nameless and another attempt follows.
    struct stat held {
    }, named{};
    if (::fstat(f.get(), &held) == 0 &&
        ::fstatat(dir, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      name = std::move(candidate);
      // The lock belongs to the open file, so it passes to the caller with the descriptor and
      // lasts until that is closed.
      return f.release();
    }
  }
  errno = EEXIST;
  return -1;
}

bool proc_fd_available() {
  // Looked up once per process. link_unnamed() can name an unnamed file only through this folder,
  // so without it open_file() goes straight to a named temporary.
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

std::atomic<const ReplacerHooks*> default_hooks{nullptr};

}  // namespace

plimbar::expected<std::string, int> link_destination(const std::string& path) {
  std::string current = path;
  // As many links as the system itself follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that cannot be looked up ends the walk like a plain file does; that is how a dangling
    // link yields the missing file it names.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // One byte more than the reported size: a link of 5 characters gets 6, so a read that fills
    // all 6 may have been cut short. Where the size is reported as 0, 256 bytes are taken.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return plimbar::unexpected(errno);
    if (static_cast<std::size_t>(n) == link.size()) continue;  // grew meanwhile: read again
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      current = std::move(link);
    } else {
      const auto slash = current.rfind('/');
      // A relative link counts from the folder the link is in: "/a/l" holding "b/c" gives
      // "/a/b/c", and a bare "l" gives "b/c".
      current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
  }
  return plimbar::unexpected(ELOOP);
}

void set_default_replacer_hooks(const ReplacerHooks* hooks) {
  default_hooks.store(hooks);
}

const ReplacerHooks* default_replacer_hooks() {
  return default_hooks.load();
}

void remove_stale_temporaries(const std::string& folder) {
  // Unlike remove_stale_once(), this scans on each call; a folder that cannot be opened is passed
  // over silently.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) remove_stale_in(dir.get());
}

plimbar::expected<Replacer, ReplaceError> Replacer::begin(std::string target,
                                                          ReplaceOptions options) {
  Replacer r;
  if (options.hooks == nullptr) options.hooks = default_hooks.load();
  r.options_ = options;
  if (target.empty()) return plimbar::unexpected(fail(ENOENT, "create", target));
  if (options.mode == ReplaceMode::Replace && options.follow_links) {
    auto followed = link_destination(target);
    if (!followed) return plimbar::unexpected(fail(followed.error(), "follow link", target));
    // From here on folder, name and temporary all belong to the link's destination, so the final
    // rename stays within one folder and the link itself is not touched.
    target = std::move(*followed);
  }
  r.target_ = std::move(target);
  std::tie(r.folder_, r.name_) = split_path(r.target_);
  if (r.name_.empty() || r.name_ == "." || r.name_ == "..")
    return plimbar::unexpected(fail(EISDIR, "create", r.target_));
  r.dir_.reset(::open(r.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r.dir_) return plimbar::unexpected(fail(errno, "open folder", r.folder_));
  if (auto opened = r.open_file(); !opened) return plimbar::unexpected(opened.error());
  return r;
}

plimbar::expected<void, ReplaceError> Replacer::open_file() {
  // A file written by path needs a name from the start, and an unnamed one needs /proc to be given
  // its name later.
  const bool unnamed = !options_.written_by_path &&
                       (options_.hooks == nullptr || options_.hooks->allow_unnamed) &&
                       proc_fd_available();
  if (unnamed) {
    // O_EXCL must stay out here: with O_TMPFILE it would forbid linking the file into the folder
    // later.
    int fd = ::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file_.reset(fd);
      return {};
    }
    // Only a file system without unnamed files falls through to a named temporary.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      return plimbar::unexpected(fail(errno, "create temporary file in", folder_));
  }
  remove_stale_once(dir_.get());
  int fd = create_locked_temp(dir_.get(), temp_name_);
  if (fd < 0) return plimbar::unexpected(fail(errno, "create temporary file in", folder_));
  file_.reset(fd);
  return {};
}

std::string Replacer::temp_path() const {
  if (temp_name_.empty()) return {};
  // The root already ends in a slash, so none is added: "/" gives "/name", "/a" gives "/a/name".
  return (folder_ == "/" ? folder_ : folder_ + "/") + temp_name_;
}

// The file under the temporary name becomes the one committed: a writer working by path may
// have put a new file there. It is locked like the first one, so that no clean-up takes it.
plimbar::expected<void, ReplaceError> Replacer::take_named_file() {
  struct stat held {
  }, named{};
  const std::string shown = temp_path();
  if (::fstatat(dir_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return plimbar::unexpected(fail(errno, "find", shown));
  if (::fstat(file_.get(), &held) != 0) return plimbar::unexpected(fail(errno, "check", shown));
  // The writer wrote into the file made by begin(), so the descriptor and lock already held are
  // the right ones.
  if (same_file(held, named)) return {};
  // A link, folder or device put under the name is refused before it is opened.
  if (!S_ISREG(named.st_mode)) return plimbar::unexpected(fail(EINVAL, "check", shown));
  UniqueFd f(::openat(dir_.get(), temp_name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return plimbar::unexpected(fail(errno, "open", shown));
  // A writer still holding it has not finished.
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0)
    return plimbar::unexpected(fail(errno == EWOULDBLOCK ? EBUSY : errno, "lock", shown));
  if (::fstat(f.get(), &held) != 0) return plimbar::unexpected(fail(errno, "check", shown));
  // The name is looked up again under the lock, since it may have passed to yet another file after
  // the open. Without this, the mode and time could be set on one file while another is renamed
  // over the target.
  if (::fstatat(dir_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(held, named))
    return plimbar::unexpected(fail(EBUSY, "lock", shown));
  // The first file's descriptor closes here and its lock goes with it; the new file has been
  // locked already.
  file_ = std::move(f);
  return {};
}

// The source is marked done, so its destructor leaves the temporary alone that now belongs to this
// object. The flag is needed because a moved-from string is not guaranteed to be empty.
Replacer::Replacer(Replacer&& other) noexcept
    : options_(other.options_),
      target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      temp_name_(std::move(other.temp_name_)),
      done_(std::exchange(other.done_, true)) {}

Replacer& Replacer::operator=(Replacer&& other) noexcept {
  if (this != &other) {
    // The file held so far is dropped first; otherwise its temporary name would be forgotten and
    // left in the folder.
    abandon();
    options_ = other.options_;
    target_ = std::move(other.target_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    temp_name_ = std::move(other.temp_name_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Replacer::~Replacer() {
  abandon();
}

void Replacer::abandon() {
  // The name goes before the descriptor is closed, so the lock still covers it. An unnamed file
  // has no name to remove and vanishes with its descriptor. A second call finds nothing to do.
  if (!done_ && !temp_name_.empty() && dir_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  file_.reset();
  done_ = true;
}

int Replacer::do_rename(const char* from, const char* to, unsigned flags) const {
  // An empty function in the hooks counts as not set, so a test can swap one call and keep the
  // real other one.
  if (options_.hooks != nullptr && options_.hooks->renameat2)
    return options_.hooks->renameat2(dir_.get(), from, dir_.get(), to, flags);
  return ::renameat2(dir_.get(), from, dir_.get(), to, flags);
}

int Replacer::do_link(int from_dir, const char* from, const char* to, int flags) const {
  if (options_.hooks != nullptr && options_.hooks->linkat)
    return options_.hooks->linkat(from_dir, from, dir_.get(), to, flags);
  return ::linkat(from_dir, from, dir_.get(), to, flags);
}

// The order matters: the file to commit is settled first, then owner, mode and time are set, then
// it is flushed, and only then does it get its name. A failure before the move leaves the target
// as it was, and the destructor drops the new file. A Replacer commits at most once; after a
// success, or after abandon(), the call fails with EBADF.
plimbar::expected<void, ReplaceError> Replacer::commit() {
  if (done_ || !file_) return plimbar::unexpected(fail(EBADF, "commit", target_));
  if (options_.written_by_path && !temp_name_.empty()) {
    if (auto taken = take_named_file(); !taken) return taken;
  }
  const bool may_replace = options_.mode == ReplaceMode::Replace;
  struct stat old {};
  const bool replacing =
      may_replace && ::fstatat(dir_.get(), name_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);
  // A replaced file of mode 04755 passes on 0755. A new file asked for with 0666 gets 0644 under
  // umask 022, or 0666 when the umask is not applied.
  if (replacing && options_.keep_replaced_mode) {
    // Owner kept where we may; the mode decides who can read it either way.
    if (::fchown(file_.get(), old.st_uid, old.st_gid) != 0) {
    }
    if (::fchmod(file_.get(), old.st_mode & PERMISSION_BITS) != 0)
      return plimbar::unexpected(fail(errno, "set mode of", target_));
  } else if (::fchmod(file_.get(),
                      options_.new_file_mode & PERMISSION_BITS &
                          (options_.apply_umask ? ~process_umask() : PERMISSION_BITS)) != 0) {
    return plimbar::unexpected(fail(errno, "set mode of", target_));
  }
  if (options_.modified) {
    // UTIME_OMIT leaves the access time alone. The time is set only now because any later write
    // would move it again.
    const struct timespec times[2] = {{0, UTIME_OMIT}, *options_.modified};
    if (::futimens(file_.get(), times) != 0)
      return plimbar::unexpected(fail(errno, "set time of", target_));
  }
  const bool sync =
      options_.sync == SyncMode::Always || (options_.sync == SyncMode::WhenReplacing && replacing);
  // The content is flushed before the name exists; in the other order a crash could leave the
  // target's name on a file whose data never reached the disk.
  if (sync && ::fsync(file_.get()) != 0) return plimbar::unexpected(fail(errno, "sync", target_));

  auto moved = temp_name_.empty() ? link_unnamed(may_replace) : move_named(may_replace);
  if (!moved) return moved;
  // The file now lives under the target's name, so abandon() has nothing left to remove, even if
  // the folder sync below fails. That error therefore means the new file is in place but its name
  // may not outlast a crash.
  done_ = true;
  temp_name_.clear();
  file_.reset();
  // EINVAL and EROFS are let pass, as from file systems that cannot flush a folder.
  if (sync && ::fsync(dir_.get()) != 0 && errno != EINVAL && errno != EROFS)
    return plimbar::unexpected(fail(errno, "sync folder", folder_));
  return {};
}

plimbar::expected<void, ReplaceError> Replacer::link_unnamed(bool may_replace) {
  const std::string proc = "/proc/self/fd/" + std::to_string(file_.get());
  // The /proc entry is itself a link, and AT_SYMLINK_FOLLOW makes linkat name the open file behind
  // it. linkat refuses a taken name, so this one call covers both a new target and the refusal
  // when nothing may be replaced.
  if (do_link(AT_FDCWD, proc.c_str(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST || !may_replace) return plimbar::unexpected(fail(errno, "create", target_));
  // Replacing: the file gets a locked temporary name first, then moves over the target, so
  // that a process killed in between leaves only a temporary the next start removes.
  if (::flock(file_.get(), LOCK_EX) != 0) return plimbar::unexpected(fail(errno, "lock", target_));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = std::string(TEMP_PREFIX) + random_suffix();
    if (do_link(AT_FDCWD, proc.c_str(), candidate.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return plimbar::unexpected(fail(errno, "create temporary file in", folder_));
    }
    // Stored before the move, so that abandon() finds and removes the temporary if the move fails.
    temp_name_ = std::move(candidate);
    return move_named(true);
  }
  return plimbar::unexpected(fail(EEXIST, "create temporary file in", folder_));
}

plimbar::expected<void, ReplaceError> Replacer::move_named(bool may_replace) {
  const char* from = temp_name_.c_str();
  const char* to = name_.c_str();
  if (may_replace) {
    // A plain rename swaps the entry in one step: anyone opening the target finds the old file or
    // the new one, never a gap.
    if (do_rename(from, to, 0) == 0) return {};
    return plimbar::unexpected(fail(errno, "rename into", target_));
  }
  // Occupies makes a dangling link at the target fail with EEXIST, just as linkat does for an
  // unnamed file.
  if (int err = rename_no_replace(dir_.get(), from, dir_.get(), to, DanglingLink::Occupies,
                                  options_.hooks);
      err != 0) {
    return plimbar::unexpected(fail(err, "rename into", target_));
  }
  return {};
}

plimbar::expected<void, ReplaceError> replace_file_contents(const std::string& target,
                                                            std::string_view data,
                                                            ReplaceOptions options) {
  auto r = Replacer::begin(target, options);
  if (!r) return plimbar::unexpected(r.error());
  // The early return destroys `r`, which drops the half-written file; the target keeps its old
  // content.
  if (int err = write_all(r->fd(), data); err != 0)
    return plimbar::unexpected(fail(err, "write", r->target()));
  return r->commit();
}

}  // namespace plimbar::posix
