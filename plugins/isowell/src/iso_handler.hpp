/*
 * Declares the class that receives protocol operations, one protected override per kind, together
 * with the program description that main completes with a version and hands to run_plugin. Each
 * override takes its operation by mutable reference plus a progress sink and gives back a single
 * Reply. The overrides share one IsoState, which is moved in at construction.
 */
#pragma once
// Answers the host's requests; every request that needs the image opens it anew.
#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

#include "iso_state.hpp"

namespace isowell {

class IsoHandler final : public plugin_protocol::VfsHandlerBase {
 public:
  explicit IsoHandler(IsoState state) : state_(std::move(state)) {}

 protected:
  using Sink = plugin_protocol::ProgressSink;
  plugin_protocol::Reply on_list_dir(plugin_protocol::op::ListDir& o, const Sink&) override;
  plugin_protocol::Reply on_stat(plugin_protocol::op::Stat& o, const Sink&) override;
  plugin_protocol::Reply on_read(plugin_protocol::op::Read& o, const Sink&) override;
  plugin_protocol::Reply on_read_range(plugin_protocol::op::ReadRange& o, const Sink&) override;
  plugin_protocol::Reply on_caps(plugin_protocol::op::Caps& o, const Sink&) override;
  plugin_protocol::Reply on_close_stream(plugin_protocol::op::CloseStream& o, const Sink&) override;
  plugin_protocol::Reply on_mkdir(plugin_protocol::op::Mkdir& o, const Sink&) override;
  plugin_protocol::Reply on_rename(plugin_protocol::op::Rename& o, const Sink&) override;
  plugin_protocol::Reply on_remove(plugin_protocol::op::Remove& o, const Sink&) override;
  plugin_protocol::Reply on_write(plugin_protocol::op::Write& o, const Sink&) override;
  plugin_protocol::Reply on_open_stream(plugin_protocol::op::OpenStream& o, const Sink&) override;
  plugin_protocol::Reply on_read_stream(plugin_protocol::op::ReadStream& o, const Sink&) override;
  plugin_protocol::Reply on_upload(plugin_protocol::op::Upload& o, const Sink&) override;
  plugin_protocol::Reply on_download(plugin_protocol::op::Download& o, const Sink&) override;

 private:
  // Holds the image path and any start-up error, not an open Image, so no descriptor lives here
  // between requests. Whatever opens the image for a request has to keep that Image alive while it
  // uses the reader.
  IsoState state_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
plugin_protocol::PluginProgram program();

}  // namespace isowell
