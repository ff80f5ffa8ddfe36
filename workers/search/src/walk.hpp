#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace plimbar::search {

// A regular file found by the walk (with links followed, a link to one counts too).
struct WalkFile {
  std::string_view path;  // the root text joined with the names below it by `/`
  std::string_view name;  // the last component, raw bytes
  int dir_fd;             // the folder that holds it, or AT_FDCWD for a root file
  const char* open_name;  // what to open relative to `dir_fd`
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Asked for every entry below the root; true drops it, and a folder's whole subtree with it.
  virtual bool excluded(std::string_view raw_name) = 0;
  virtual void file(const WalkFile& f) = 0;
};

// Walks `root` depth first, entries in listing order, a folder before its contents. A root that
// is a link to a folder is always descended; below it links are followed only with
// `follow_symlinks`, and a link leading back to an ancestor is passed over. Unreadable folders,
// vanished entries and broken links are passed over too. Folders whose path is not valid UTF-8
// are not descended: nothing below them could ever be reported. Fails with the errno when the
// root itself cannot be examined or, being a folder, cannot be read.
std::expected<void, int> walk_tree(const std::string& root, bool follow_symlinks,
                                   WalkVisitor& visitor);

// The last component of a path, or the whole path when it has none (`/`, `..`).
std::string_view path_file_name(std::string_view path);

// Equality key for skip paths: repeated separators, a trailing separator and `.` components
// other than a leading one make no difference.
std::string path_key(std::string_view path);

}  // namespace plimbar::search
