// Steps shared by plugins that create archives or add local items to one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <plimbar/utf8.hpp>
#include <plimbar_posix/replacer.hpp>

#include "plugin_protocol/runtime.hpp"
#include "plugin_protocol/store_path.hpp"

namespace plugin_protocol {
namespace {

// Visits one local item depth first: a folder goes to the adder before its contents, and a regular
// file is added and then counted. The first error, from the system or from the adder, ends the
// whole walk, so one unreadable child fails the request and leaves the later items unvisited.
plimbar::expected<void, reply::Error> walk(const std::string& local_path,
                                           const std::string& archive_name,
                                           ProgressThrottle& throttle, const LocalAdder& adder,
                                           const PackSkipSet& skip) {
  struct stat st {};
  if (::lstat(local_path.c_str(), &st) != 0) return plimbar::unexpected(io_error_reply(errno));
  // Tested before the kind of item, so a skipped folder drops its whole tree.
  if (skip.contains(st)) return {};
  if (S_ISDIR(st.st_mode)) {
    LocalItem dir{LocalItem::Kind::Dir, archive_name, local_path, st};
    if (auto r = adder(dir); !r) return r;
    DIR* d = ::opendir(local_path.c_str());
    if (d == nullptr) return plimbar::unexpected(io_error_reply(errno));
    // The names are collected and the folder closed before going deeper, so a deep tree does not
    // hold one open descriptor per level. It also allows sorting, which makes the member order
    // independent of the file system.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        // Saved first because closedir may change errno.
        const int err = errno;
        ::closedir(d);
        if (err != 0) return plimbar::unexpected(io_error_reply(err));
        break;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char
    // Avoids a doubled slash when the starting path ends in one: "/" gives "/etc", not "//etc".
    const std::string base = local_path.ends_with('/') ? local_path : local_path + "/";
    // The local path keeps the raw bytes of the name, so that the item can still be opened; only
    // the archive name is turned into valid UTF-8.
    for (const auto& n : names)
      if (auto r = walk(base + n,
                        archive_name + "/" + plimbar::utf8_lossy(n, plimbar::Utf8Replace::Byte),
                        throttle, adder, skip);
          !r)
        return r;
    return {};
  }
  // Links are never followed or stored; FIFOs, sockets and devices would block or mean
  // nothing as archive members, so only regular files go on.
  if (!S_ISREG(st.st_mode)) return {};
  LocalItem file{LocalItem::Kind::File, archive_name, local_path, st};
  if (auto r = adder(file); !r) return r;
  throttle.tick(archive_name);
  return {};
}

}  // namespace

// Turns a requested member name into the relative path to store, refusing NUL bytes, names that
// climb out and names that come down to the root. Callers should use the returned text, not their
// input.
plimbar::expected<std::string, reply::Error> check_pack_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return plimbar::unexpected(
        reply::Error{ErrorCode::Other, "pack entry archive name holds a NUL byte"});
  // A ".." member would land outside the folder of whoever extracts the archive.
  auto path = StorePath::parse(name);
  if (!path)
    return plimbar::unexpected(reply::Error{
        ErrorCode::Other, "pack entry archive name climbs out with \"..\": " + std::string(name)});
  if (path->is_root())
    return plimbar::unexpected(
        reply::Error{ErrorCode::Other, "pack entry has an empty archive name"});
  return path->relative();
}

ProgressThrottle::ProgressThrottle(std::optional<ProgressSink> sink,
                                   std::chrono::milliseconds interval)
    : sink_(sink), interval_(interval) {}

// Counts each call but sends at most one message per interval; the first call sends at once. With
// an interval of 100 ms, calls at 0, 40 and 120 ms send the counts 1 and 3. The last count may
// therefore go unsent.
void ProgressThrottle::tick(std::string_view archive_name) {
  ++count_;
  if (!sink_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < interval_) return;
  last_ = now;
  send_progress(*sink_, count_, archive_name);
}

// Remembers the file by device and inode, so it is recognized under another name or hard link.
// stat follows links, which records the target rather than the link. A path that cannot be
// examined adds nothing.
void PackSkipSet::add_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
}

void PackSkipSet::add_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
}

bool PackSkipSet::contains(const struct stat& meta) const {
  return std::find(ids_.begin(), ids_.end(), std::pair{meta.st_dev, meta.st_ino}) != ids_.end();
}

plimbar::expected<void, reply::Error> collect_local_entries(const std::string& local_path,
                                                            const std::string& archive_name,
                                                            ProgressThrottle& throttle,
                                                            const LocalAdder& adder,
                                                            const PackSkipSet& skip) {
  return walk(local_path, archive_name, throttle, adder, skip);
}

// Fails only when the archive is encrypted and no password was given; whether the password is
// right is not tested here.
plimbar::expected<void, reply::Error> ensure_unlocked(bool encrypted,
                                                      const std::optional<std::string>& password) {
  if (encrypted && !password)
    return plimbar::unexpected(reply::Error{
        ErrorCode::Locked, "archive is encrypted \u2014 call Op::Unlock with the password first"});
  return {};
}

reply::Error io_error_reply(int errno_value) {
  return reply::Error{ErrorCode::Other, std::strerror(errno_value)};
}

reply::Error io_error_reply(const std::error_code& error) {
  return reply::Error{ErrorCode::Other, error.message()};
}

plimbar::expected<std::string, int> replace_target(const std::string& path) {
  return plimbar::posix::link_destination(path);
}

}  // namespace plugin_protocol
