#pragma once
// Execution of confirmed dialogs: the background tasks of the file dialogs and the helper that
// picks the entry to reveal after a name changed.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_message.hpp"
#include "ops/job.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::app {

// The entry of `folder` to reveal after `path` was created there or got its new name: the
// ancestor of `path` directly under `folder`, or `path` itself when it is not under `folder`.
std::string entry_under_folder(const std::string& folder, const std::string& path);

// Creates `target` through `vfs`, with its missing parents made one by one first, then reveals
// `reveal` in `side`'s panel whether or not that worked; the first failure is only logged.
struct MkdirJob {
  plugin_host::VfsHandle vfs;
  std::string target;
  std::string reveal;
  Side side = LEFT;
};
AppMessage run_mkdir(const MkdirJob& job);
AppTask mkdir_task(MkdirJob job);

// Renames `from` to `to` through `vfs`, then reveals `reveal_ok` on success or `reveal_failed` on
// failure in `side`'s panel. With ReplaceMode::Replace an existing `to` is first renamed aside
// under a hidden name beside it and removed only once the rename succeeded; a failed rename puts it
// back, so nothing is lost when the rename cannot be done.
struct RenameJob {
  plugin_host::VfsHandle vfs;
  std::string from;
  std::string to;
  ops::ReplaceMode replace = ops::ReplaceMode::Never;
  Side side = LEFT;
  std::string reveal_ok;
  std::string reveal_failed;
};
AppMessage run_rename(const RenameJob& job);
AppTask rename_task(RenameJob job);

// Applies `mode` to every path in order through `vfs`, then reports the failures.
struct AttributesJob {
  plugin_host::VfsHandle vfs;
  std::vector<std::string> paths;
  std::uint32_t mode = 0;
  std::string folder;
  Side side = LEFT;
};
AppMessage run_attributes(const AttributesJob& job);
AppTask attributes_task(AttributesJob job);

// The hidden name beside `path` under which an existing rename target waits while the rename
// runs: ".<name>.plimbar-aside-<n>" in the same folder.
std::string aside_path(const std::string& path, unsigned n);

}  // namespace plimbar::app
