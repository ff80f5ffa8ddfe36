#pragma once
// Execution of confirmed dialogs: the background tasks of the file dialogs and the helper that
// picks the entry to reveal after a name changed.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_message.hpp"
#include "plugin_host/vfs.hpp"

namespace plimbar::app {

// The entry of `folder` to reveal after `path` was created there or got its new name: the
// ancestor of `path` directly under `folder`, or `path` itself when it is not under `folder`.
std::string entry_under_folder(const std::string& folder, const std::string& path);

// Renames `from` to `to` through `vfs` (removing an existing `to` first when `overwrite`), then
// reveals `reveal_ok` on success or `reveal_failed` on failure in `side`'s panel.
struct RenameJob {
  plugin_host::VfsHandle vfs;
  std::string from;
  std::string to;
  bool overwrite = false;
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

}  // namespace plimbar::app
