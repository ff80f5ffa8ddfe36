#include "vfs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace plimbar::vfs {

using plugin_host::VfsError;
using plugin_host::VfsResult;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd open_subdir(int dirfd, const char* name) {
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Reads every entry of a folder (except "." and ".."); the descriptor stays open.
bool read_entries(int dirfd, std::vector<DirEntry>& out) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  ::closedir(dir);
  return true;
}

unsigned char type_of(int dirfd, const DirEntry& e, struct stat* st, bool* have_stat) {
  *have_stat = false;
  if (e.type != DT_UNKNOWN) return e.type;
  if (::fstatat(dirfd, e.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  *have_stat = true;
  return IFTODT(st->st_mode);
}

bool walk_stats(int dirfd, const plugin_host::CancelFlag* cancel, plugin_host::TreeStats& acc) {
  std::vector<DirEntry> entries;
  if (!read_entries(dirfd, entries)) return true;  // unreadable folder: skipped
  for (const auto& e : entries) {
    if (cancel && cancel->is_set()) return false;
    struct stat st;
    bool have_stat = false;
    const unsigned char type = type_of(dirfd, e, &st, &have_stat);
    if (type == DT_REG) {
      if (!have_stat && ::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        st.st_size = 0;
      }
      acc.total_bytes += static_cast<std::uint64_t>(st.st_size);
      acc.file_count += 1;
    } else if (type == DT_DIR) {
      Fd sub = open_subdir(dirfd, e.name.c_str());
      if (!sub) continue;
      if (!walk_stats(sub.get(), cancel, acc)) return false;
    }
  }
  return true;
}

VfsResult<void> remove_children(int dirfd) {
  // Entries are read in rounds: removing while reading would make readdir skip entries.
  for (;;) {
    std::vector<DirEntry> entries;
    if (!read_entries(dirfd, entries)) return std::unexpected(VfsError::io(errno));
    if (entries.empty()) return {};
    for (const auto& e : entries) {
      auto r = remove_tree_at(dirfd, e.name.c_str());
      if (!r) return r;
    }
  }
}

}  // namespace

std::optional<plugin_host::TreeStats> tree_stats_at(int dirfd,
                                                    const plugin_host::CancelFlag* cancel) {
  plugin_host::TreeStats acc;
  if (!walk_stats(dirfd, cancel, acc)) return std::nullopt;
  return acc;
}

VfsResult<void> remove_tree_at(int dirfd, const char* name) {
  // Most entries are not folders: try unlink first and look closer only when it refuses.
  if (::unlinkat(dirfd, name, 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(VfsError::io(errno));
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(VfsError::io(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(VfsError::io(EPERM));
  {
    Fd sub = open_subdir(dirfd, name);
    if (!sub) return std::unexpected(VfsError::io(errno));
    auto r = remove_children(sub.get());
    if (!r) return r;
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return std::unexpected(VfsError::io(errno));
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
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(VfsError::io(errno));
  return remove_tree_at(dir.get(), name.c_str());
}

}  // namespace plimbar::vfs
