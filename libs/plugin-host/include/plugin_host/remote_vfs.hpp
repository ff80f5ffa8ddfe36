#pragma once
// The Vfs of a store that a plugin process serves: an archive or a network connection.
// Each operation is one request through the store's PluginHost.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <plugin_protocol/wire.hpp>

#include "plugin_host/plugin_host.hpp"
#include "plugin_host/vfs.hpp"

namespace plugin_host {

// Longest error text taken over from a plugin's Error reply (then "…").
inline constexpr std::size_t PLUGIN_ERROR_TEXT_LIMIT = 1024;
// Longest entry name a listing may hold.
inline constexpr std::size_t MAX_ENTRY_NAME = 4096;

class RemoteVfs final : public Vfs {
 public:
  // A store over `host`; `fork` allows fork_session (network connections only).
  RemoteVfs(std::string root_label, PluginHostHandle host, bool fork);

  // A network connection's store: registers a host for the plugin; no process yet.
  static std::shared_ptr<RemoteVfs> create(PluginHosts& hosts, std::string exe,
                                           std::vector<std::string> args,
                                           std::vector<std::string> secret_values,
                                           std::string root_label);

  const PluginHostHandle& host() const { return host_; }

  std::string scheme() const override;
  std::string root_label() const override;
  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view path) const override;
  VfsResult<void> mkdir(std::string_view path) const override;
  VfsResult<void> rename(std::string_view from, std::string_view to) const override;
  VfsResult<void> remove(std::string_view path, RemoveMode mode) const override;
  VfsResult<void> trash(std::string_view path) const override;
  VfsResult<Bytes> read(std::string_view path, std::uint64_t cap) const override;
  VfsResult<void> write(std::string_view path, Bytes data) const override;
  Caps caps() const override;
  VfsResult<Bytes> read_range(std::string_view path, std::uint64_t offset,
                              std::uint64_t len) const override;
  VfsResult<void> write_chunk(std::string_view path, std::uint64_t offset,
                              Bytes data) const override;
  VfsResult<std::uint64_t> open_read_stream(std::string_view path) const override;
  VfsResult<Bytes> read_stream_chunk(std::uint64_t stream_id) const override;
  VfsResult<void> close_read_stream(std::uint64_t stream_id) const override;
  VfsResult<void> pack(std::string_view target, std::vector<PackEntry> entries, PackOptions options,
                       ProgressCallback progress) const override;
  VfsResult<VfsEntry> stat(std::string_view path) const override;
  VfsResult<TreeStats> stat_tree(std::string_view path) const override;
  VfsResult<void> add_local(std::vector<PackEntry> entries,
                            ProgressCallback progress) const override;
  VfsResult<void> unlock(std::string password) const override;
  std::optional<PluginSpawnInfo> spawn_info() const override;
  VfsHandle fork_session() const override;
  VfsResult<void> set_perms(std::string_view path, std::uint32_t mode) const override;
  VfsResult<void> upload(std::string_view local_path, std::string_view path, std::uint64_t offset,
                         std::uint64_t size) const override;
  VfsResult<void> download(std::string_view path, std::string_view local_path, std::uint64_t offset,
                           std::uint64_t len) const override;

 private:
  std::string root_label_;
  PluginHostHandle host_;
  bool fork_;
};

// An archive's store: one host with the archive path (raw bytes, unchanged) as its argument.
VfsHandle open_plugin_vfs(PluginHosts& hosts, std::string exe, std::string archive_path);

// An Error reply as the VfsError the rest of the system expects, message cut to 1024 bytes.
VfsError error_reply_to_vfs_error(plugin_protocol::ErrorCode code, std::string_view message);

// "plugin returned an unexpected reply: <variant name>".
VfsError unexpected_reply_error(const plugin_protocol::Reply& reply);

// A wire entry as a VfsEntry; times outside years 1970 to 9999 are dropped.
VfsEntry to_vfs_entry(const plugin_protocol::Entry& entry);

}  // namespace plugin_host
