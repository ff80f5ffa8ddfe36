#pragma once
// Walks and removals of local folder trees that stay inside the tree: every step is relative
// to an open folder descriptor, and symbolic links are never followed below the start.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <plimbar/unique_fd.hpp>

#include "plugin_host/cancel_flag.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::vfs {

// Opens a sub-folder of `dirfd` without following a link at `name`.
posix::UniqueFd open_subdir(int dirfd, const char* name);

// Totals of the regular files below an open folder (type from the entry itself, size from a
// status query that does not follow links, 0 when that fails). Unreadable folders and
// entries are skipped. Returns nothing when `cancel` is set, checked before every entry.
// The walk holds at most ten descriptors whatever the depth; it fails with Io instead of
// undercounting when the system runs out of descriptors or memory, or when a folder it has
// to come back to was moved away meanwhile.
plugin_host::VfsResult<std::optional<plugin_host::TreeStats>> tree_stats_at(
    int dirfd, const plugin_host::CancelFlag* cancel);

// One entry met by walk_tree_at: the folder holding it, relative to the start folder ("" for
// the start folder itself, else "a/b"), its name, and its own type as a DT_* value (DT_UNKNOWN
// when not even a status query tells it).
using TreeVisitor =
    std::function<void(std::string_view folder, std::string_view name, unsigned char type)>;

// Visits every entry below an open folder, depth first: a folder is reported, then what it
// holds, then the entries after it. Links are reported as links and never followed; folders that
// cannot be opened or read are skipped. Holds at most ten descriptors whatever the depth, and
// fails with Io as tree_stats_at does (out of descriptors or memory, a folder moved away).
plugin_host::VfsResult<void> walk_tree_at(int dirfd, const TreeVisitor& visit);

// Removes the entry `name` of `dirfd` and, for a folder, everything below it. A link is
// removed itself, never followed. The first failure ends the removal. At most ten descriptors
// are held whatever the depth, `dirfd` included.
plugin_host::VfsResult<void> remove_tree_at(int dirfd, const char* name);

// The same for a path: its parent is opened and the last component removed relative to it.
plugin_host::VfsResult<void> remove_tree(const std::string& path);

// Splits a path into its parent folder ("/" or "." when there is none) and last component.
std::pair<std::string, std::string> split_parent(std::string_view path);

}  // namespace plimbar::vfs
