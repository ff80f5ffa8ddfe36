#pragma once
// The local file system as a Vfs. Stateless: any number of instances behave alike.
#include <sys/stat.h>

#include "plugin_host/vfs.hpp"

namespace plimbar::vfs {

using plugin_host::Bytes;
using plugin_host::Caps;
using plugin_host::TreeStats;
using plugin_host::VfsEntry;
using plugin_host::VfsError;
using plugin_host::VfsResult;

class LocalVfs final : public plugin_host::Vfs {
 public:
  std::string scheme() const override { return "file"; }
  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view path) const override;
  VfsResult<void> mkdir(std::string_view path) const override;
  // Never replaces an existing entry (the check and the rename are one step); a dangling
  // link at `to` counts as absent and is replaced.
  VfsResult<void> rename(std::string_view from, std::string_view to) const override;
  VfsResult<void> remove(std::string_view path, plugin_host::RemoveMode mode) const override;
  VfsResult<void> trash(std::string_view path) const override;
  // Reads at most cap + 1 bytes, so a file that grows past `cap` fails instead of filling memory.
  VfsResult<Bytes> read(std::string_view path, std::uint64_t cap) const override;
  VfsResult<void> write(std::string_view path, Bytes data) const override;
  Caps caps() const override;
  VfsResult<Bytes> read_range(std::string_view path, std::uint64_t offset,
                              std::uint64_t len) const override;
  VfsResult<void> write_chunk(std::string_view path, std::uint64_t offset,
                              Bytes data) const override;
  VfsResult<VfsEntry> stat(std::string_view path) const override;
  VfsResult<TreeStats> stat_tree(std::string_view path) const override;
  VfsResult<void> set_perms(std::string_view path, std::uint32_t mode) const override;
};

// The process-wide shared local store.
const plugin_host::VfsHandle& local_vfs();

// The text of the Io error for a path holding a NUL character.
inline constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";

// Entry fields from a status record: size, whole st_mode and the modification time.
VfsEntry entry_from_stat(std::string name, const struct stat& st);

}  // namespace plimbar::vfs
