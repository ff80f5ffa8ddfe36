/*
 * Presents a stored list of paths as the entries of one root folder and passes other lookups to a
 * `LocalVfs` member. `is_results_root` decides in `list_dir` which of the two answers. The calls
 * that would change something share one read-only error and never reach the local store.
 */
#include "vfs/results_vfs.hpp"

#include <sys/stat.h>

namespace plimbar::vfs {

namespace {
std::unexpected<VfsError> read_only() {
  return std::unexpected(VfsError::read_only("search results"));
}
}  // namespace

// `"/./"` splits into "." and empty parts, so it is the root. `"/.."` is not, since ".." is never
// resolved, and neither is a relative ".".
bool is_results_root(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto comp = path.substr(start, slash - start);
    if (!comp.empty() && comp != ".") return false;
    start = slash + 1;
  }
  return true;
}

VfsResult<std::vector<VfsEntry>> ResultsVfs::list_dir(std::string_view path) const {
  if (!is_results_root(path)) return local_.list_dir(path);
  std::vector<VfsEntry> out;
  for (const auto& p : entries_) {
    // `c_str()` would end at the NUL, so `lstat` would look up a different, shorter path.
    if (p.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone or unreadable: left out
    // The whole path serves as the entry name, so hits from different folders with the same last
    // component stay distinct.
    VfsEntry e = entry_from_stat(p, st);
    e.mode = 0;
    // A link is shown as a link, never as the folder it may point at.
    out.push_back(std::move(e));
  }
  return out;
}

VfsResult<void> ResultsVfs::mkdir(std::string_view) const {
  return read_only();
}
VfsResult<void> ResultsVfs::rename(std::string_view, std::string_view) const {
  return read_only();
}
VfsResult<void> ResultsVfs::remove(std::string_view, plugin_host::RemoveMode) const {
  return read_only();
}
VfsResult<void> ResultsVfs::trash(std::string_view) const {
  return read_only();
}
VfsResult<void> ResultsVfs::write(std::string_view, Bytes) const {
  return read_only();
}

VfsResult<Bytes> ResultsVfs::read(std::string_view path, std::uint64_t cap) const {
  return local_.read(path, cap);
}

VfsResult<Bytes> ResultsVfs::read_range(std::string_view path, std::uint64_t offset,
                                        std::uint64_t len) const {
  return local_.read_range(path, offset, len);
}

VfsResult<VfsEntry> ResultsVfs::stat(std::string_view path) const {
  // The empty root path exists only in this store and has no local file behind it.
  if (path.empty()) return std::unexpected(VfsError::io(ENOENT));
  return local_.stat(path);
}

}  // namespace plimbar::vfs
