#include "vfs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace plimbar::vfs {

using plugin_host::VfsError;
using plugin_host::VfsResult;

posix::UniqueFd open_subdir(int dirfd, const char* name) {
  return posix::UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

// The most descriptors one walk holds at a time, the caller's start folder included.
constexpr std::size_t MAX_OPEN = 10;

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Reads every entry of a folder (except "." and ".."), from its start (`rewind`: a descriptor
// that may have been read before is first set back to it; one just opened is there already);
// the descriptor stays open and is the only one used. False with errno set when the folder
// cannot be read.
bool read_entries(int dirfd, std::vector<DirEntry>& out, bool rewind) {
  if (rewind && ::lseek(dirfd, 0, SEEK_SET) < 0) return false;
  constexpr std::size_t BLOCK = 64 * 1024;
  // One buffer per thread, kept: a walk reads a folder at a time, and a tree of many small
  // folders would otherwise allocate a block for each.
  thread_local const auto buf = std::make_unique_for_overwrite<char[]>(BLOCK);
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buf.get(), BLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const char* rec = buf.get() + at;
      unsigned short reclen;
      unsigned char type;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
      const char* name = rec + offsetof(struct dirent64, d_name);
      std::uint64_t ino;
      std::memcpy(&ino, rec + offsetof(struct dirent64, d_ino), sizeof ino);
      // A record without an inode number stands for a deleted entry; the C library's own
      // directory reading skips these too.
      if (ino != 0 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        out.push_back({name, type});
      }
      at += reclen;
    }
  }
}

unsigned char type_of(int dirfd, const DirEntry& e, struct stat* st, bool* have_stat) {
  *have_stat = false;
  if (e.type != DT_UNKNOWN) return e.type;
  if (::fstatat(dirfd, e.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  *have_stat = true;
  return IFTODT(st->st_mode);
}

// Running out of descriptors or memory is no property of the tree: a walk that met it cannot
// tell what it missed, so it fails instead of leaving folders out.
bool out_of_resources(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

// One folder of a walk: its entries, read at once, and how far the walk has got in them.
struct Level {
  posix::UniqueFd owned;  // empty for the start folder (the caller's) and while closed
  int fd = -1;            // -1 while closed
  // Which folder it is, taken when it is closed, to know it again when it is opened again.
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

// Opens a closed level again through ".." of its open child, and makes sure it is still the
// folder the walk came from: a walk never wanders out of its tree when a folder of it is moved.
VfsResult<void> reopen_from_child(Level& up, int child_fd) {
  up.owned = posix::UniqueFd(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up.owned) return std::unexpected(VfsError::io(errno));
  struct stat st;
  if (::fstat(up.owned.get(), &st) != 0) return std::unexpected(VfsError::io(errno));
  if (st.st_dev != up.dev || st.st_ino != up.ino) {
    up.owned = posix::UniqueFd();
    return std::unexpected(VfsError::io_message("a folder was moved away during the walk"));
  }
  up.fd = up.owned.get();
  return {};
}

// Closes the shallowest open level once more than MAX_OPEN descriptors would be held
// (`held_outside`: the caller's own, not in the stack), noting first which folder it is.
VfsResult<void> keep_within_limit(std::vector<Level>& stack, std::size_t& first_open,
                                  std::size_t held_outside) {
  if (held_outside + stack.size() - first_open > MAX_OPEN) {
    Level& shallowest = stack[first_open];
    struct stat st;
    if (::fstat(shallowest.fd, &st) != 0) return std::unexpected(VfsError::io(errno));
    shallowest.dev = st.st_dev;
    shallowest.ino = st.st_ino;
    shallowest.owned = posix::UniqueFd();
    shallowest.fd = -1;
    ++first_open;
  }
  return {};
}

// Makes the caller's folder `dirfd` the only level of `stack`, its entries read. False when it
// cannot be read for any reason but a lack of resources: such a folder is skipped.
// The caller's folder is never closed by the walk, so which folder it is need not be known.
VfsResult<bool> start_walk(int dirfd, std::vector<Level>& stack) {
  stack.clear();
  stack.emplace_back();
  stack[0].fd = dirfd;
  if (!read_entries(dirfd, stack[0].entries, true)) {
    if (out_of_resources(errno)) return std::unexpected(VfsError::io(errno));
    return false;
  }
  return true;
}

// Opens the folder `name` of the open folder `at` as a new level, its entries read. False with
// errno set on failure.
bool open_level(int at, const char* name, Level& level) {
  level.owned = open_subdir(at, name);
  if (!level.owned) return false;
  level.fd = level.owned.get();
  return read_entries(level.fd, level.entries, false);
}

// Drops the finished top level, closing it; when the level it returns to was closed, opens
// that one again through it.
VfsResult<void> leave_level(std::vector<Level>& stack, std::size_t& first_open) {
  Level done = std::move(stack.back());
  stack.pop_back();
  if (stack.empty() || stack.back().fd >= 0) return {};
  auto reopened = reopen_from_child(stack.back(), done.fd);
  if (!reopened) return reopened;
  first_open = stack.size() - 1;
  return {};
}

VfsResult<void> walk_stats(int dirfd, const plugin_host::CancelFlag* cancel,
                           plugin_host::TreeStats& acc, bool& cancelled) {
  std::vector<Level> stack;
  auto started = start_walk(dirfd, stack);
  if (!started) return std::unexpected(started.error());
  if (!*started) return {};  // unreadable folder: skipped
  // Levels 1 .. first_open-1 are closed; the start folder and the levels from first_open on
  // are open, so a tree of any depth needs at most MAX_OPEN descriptors.
  std::size_t first_open = 1;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      if (auto left = leave_level(stack, first_open); !left) return left;
      continue;
    }
    if (cancel && cancel->is_set()) {
      cancelled = true;
      return {};
    }
    const DirEntry& e = top.entries[top.next++];
    struct stat st;
    bool have_stat = false;
    const unsigned char type = type_of(top.fd, e, &st, &have_stat);
    if (type == DT_REG) {
      if (!have_stat && ::fstatat(top.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        st.st_size = 0;
      }
      acc.total_bytes += static_cast<std::uint64_t>(st.st_size);
      acc.file_count += 1;
    } else if (type == DT_DIR) {
      Level sub;
      if (!open_level(top.fd, e.name.c_str(), sub)) {
        if (out_of_resources(errno)) return std::unexpected(VfsError::io(errno));
        continue;  // unreadable or vanished: skipped
      }
      stack.push_back(std::move(sub));  // `top` is not used past this point
      if (auto kept = keep_within_limit(stack, first_open, 1); !kept) return kept;
    }
  }
  return {};
}

}  // namespace

VfsResult<std::optional<plugin_host::TreeStats>> tree_stats_at(
    int dirfd, const plugin_host::CancelFlag* cancel) {
  plugin_host::TreeStats acc;
  bool cancelled = false;
  auto walked = walk_stats(dirfd, cancel, acc, cancelled);
  if (!walked) return std::unexpected(walked.error());
  if (cancelled) return std::nullopt;
  return acc;
}

VfsResult<void> walk_tree_at(int dirfd, const TreeVisitor& visit) {
  std::vector<Level> stack;
  auto started = start_walk(dirfd, stack);
  if (!started) return std::unexpected(started.error());
  if (!*started) return {};  // unreadable folder: skipped
  // The folder of the top level relative to the start, and where each level's name begins in it.
  std::string folder;
  std::vector<std::size_t> folder_starts;
  std::size_t first_open = 1;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      if (!folder_starts.empty()) {
        folder.resize(folder_starts.back());
        folder_starts.pop_back();
      }
      if (auto left = leave_level(stack, first_open); !left) return left;
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    struct stat st;
    bool have_stat = false;
    const unsigned char type = type_of(top.fd, e, &st, &have_stat);
    visit(folder, e.name, type);
    if (type != DT_DIR) continue;
    Level sub;
    if (!open_level(top.fd, e.name.c_str(), sub)) {
      if (out_of_resources(errno)) return std::unexpected(VfsError::io(errno));
      continue;  // unreadable, vanished or replaced by a link meanwhile: skipped
    }
    folder_starts.push_back(folder.size());
    if (!folder.empty()) folder += '/';
    folder += e.name;
    stack.push_back(std::move(sub));  // `top` is not used past this point
    if (auto kept = keep_within_limit(stack, first_open, 1); !kept) return kept;
  }
  return {};
}

VfsResult<void> remove_tree_at(int dirfd, const char* name) {
  // Most entries are not folders: try unlink first and look closer only when it refuses.
  auto refused_unlink = [](int at, const char* what) -> VfsResult<void> {
    if (errno != EISDIR && errno != EPERM) return std::unexpected(VfsError::io(errno));
    struct stat st;
    if (::fstatat(at, what, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(VfsError::io(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(VfsError::io(EPERM));
    return {};
  };
  if (::unlinkat(dirfd, name, 0) == 0) return {};
  if (auto r = refused_unlink(dirfd, name); !r) return r;
  // Folders are emptied depth-first with at most MAX_OPEN descriptors held, the caller's
  // included. A folder's entries are read again once done with: removing while reading would
  // skip entries, and entries made meanwhile are removed too.
  std::vector<Level> stack;
  std::size_t first_open = 0;
  {
    Level root;
    if (!open_level(dirfd, name, root)) return std::unexpected(VfsError::io(errno));
    stack.push_back(std::move(root));
  }
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      top.entries.clear();
      top.next = 0;
      if (!read_entries(top.fd, top.entries, true)) return std::unexpected(VfsError::io(errno));
      if (!top.entries.empty()) continue;
      // The finished folder is closed before its removal.
      if (auto left = leave_level(stack, first_open); !left) return left;
      const int parent_fd = stack.empty() ? dirfd : stack.back().fd;
      const char* child =
          stack.empty() ? name : stack.back().entries[stack.back().next - 1].name.c_str();
      if (::unlinkat(parent_fd, child, AT_REMOVEDIR) != 0) {
        return std::unexpected(VfsError::io(errno));
      }
      continue;
    }
    const char* entry = top.entries[top.next++].name.c_str();
    if (::unlinkat(top.fd, entry, 0) == 0) continue;
    if (auto r = refused_unlink(top.fd, entry); !r) return r;
    Level sub;
    if (!open_level(top.fd, entry, sub)) return std::unexpected(VfsError::io(errno));
    stack.push_back(std::move(sub));  // `top` is not used past this point
    if (auto kept = keep_within_limit(stack, first_open, 1); !kept) return kept;
  }
  return {};
}

std::pair<std::string, std::string> split_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string name(path.substr(slash + 1));
  if (slash == 0) return {std::string(1, '/'), std::move(name)};
  return {std::string(path.data(), slash), std::move(name)};
}

VfsResult<void> remove_tree(const std::string& path) {
  auto [parent, name] = split_parent(path);
  if (name.empty() || name == "." || name == "..") return std::unexpected(VfsError::io(EINVAL));
  posix::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(VfsError::io(errno));
  return remove_tree_at(dir.get(), name.c_str());
}

}  // namespace plimbar::vfs
