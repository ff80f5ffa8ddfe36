#pragma once
// The request handler of tarwell and the operations it dispatches to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/wire.hpp>

#include "tar_state.hpp"

namespace tarwell {

using plugin_protocol::Bytes;

plugin_protocol::Caps tar_caps(const TarState& state);

Reply tar_open_stream(TarState& state, const std::string& path);
Reply tar_read_stream(TarState& state, std::uint64_t id);
Reply tar_close_stream(TarState& state, std::uint64_t id);
Reply tar_download(TarState& state, const plugin_protocol::op::Download& op);

// Creates a new archive at op.target; does not touch the state.
Reply tar_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink);

// Answers the host's requests on the process's state.
class TarHandler final : public plugin_protocol::VfsHandlerBase {
 public:
  explicit TarHandler(TarState state) : state_(std::move(state)) {}
  TarState& state() { return state_; }

 protected:
  using Sink = plugin_protocol::ProgressSink;
  Reply on_caps(plugin_protocol::op::Caps& o, const Sink&) override;
  Reply on_mkdir(plugin_protocol::op::Mkdir& o, const Sink&) override;
  Reply on_rename(plugin_protocol::op::Rename& o, const Sink&) override;
  Reply on_remove(plugin_protocol::op::Remove& o, const Sink&) override;
  Reply on_write(plugin_protocol::op::Write& o, const Sink&) override;
  Reply on_upload(plugin_protocol::op::Upload& o, const Sink&) override;
  Reply on_read_stream(plugin_protocol::op::ReadStream& o, const Sink&) override;
  Reply on_close_stream(plugin_protocol::op::CloseStream& o, const Sink&) override;
  Reply on_pack(plugin_protocol::op::Pack& o, const Sink& sink) override;
  Reply on_list_dir(plugin_protocol::op::ListDir& o, const Sink&) override;
  Reply on_stat(plugin_protocol::op::Stat& o, const Sink&) override;
  Reply on_read(plugin_protocol::op::Read& o, const Sink&) override;
  Reply on_read_range(plugin_protocol::op::ReadRange& o, const Sink&) override;
  Reply on_stat_tree(plugin_protocol::op::StatTree& o, const Sink&) override;
  Reply on_open_stream(plugin_protocol::op::OpenStream& o, const Sink&) override;
  Reply on_download(plugin_protocol::op::Download& o, const Sink&) override;

 private:
  TarState state_;
};

// The six manifests tarwell writes beside itself, in order.
std::vector<plugin_protocol::ManifestRecord> tar_manifests();

// Everything run_plugin needs to run tarwell except its version, which the program takes from
// the build.
plugin_protocol::PluginProgram tar_program();

}  // namespace tarwell
