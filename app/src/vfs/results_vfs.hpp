#pragma once
// A fixed list of local paths shown as one flat folder: search results ("search") or the
// trash listing ("trash"). Below its root every folder is an ordinary local folder. The
// store never changes anything.
#include <string>
#include <vector>

#include "vfs/local_vfs.hpp"

namespace plimbar::vfs {

class ResultsVfs final : public plugin_host::Vfs {
 public:
  ResultsVfs(std::vector<std::string> entries, std::string id)
      : entries_(std::move(entries)), id_(std::move(id)) {}

  std::string scheme() const override { return id_; }
  const std::vector<std::string>& entries() const { return entries_; }

  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view path) const override;
  VfsResult<void> mkdir(std::string_view path) const override;
  VfsResult<void> rename(std::string_view from, std::string_view to) const override;
  VfsResult<void> remove(std::string_view path, plugin_host::RemoveMode mode) const override;
  VfsResult<void> trash(std::string_view path) const override;
  VfsResult<Bytes> read(std::string_view path, std::uint64_t cap) const override;
  VfsResult<void> write(std::string_view path, Bytes data) const override;
  Caps caps() const override { return {}; }
  // A window read of the local file: a whole-file read to cut one window from would load
  // files of any size.
  VfsResult<Bytes> read_range(std::string_view path, std::uint64_t offset,
                              std::uint64_t len) const override;
  VfsResult<VfsEntry> stat(std::string_view path) const override;

 private:
  std::vector<std::string> entries_;
  std::string id_;
  LocalVfs local_;
};

// Whether a path names the root of a results store: empty, or "/" once repeated separators
// and "." components are ignored.
bool is_results_root(std::string_view path);

}  // namespace plimbar::vfs
