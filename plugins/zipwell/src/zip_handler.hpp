#pragma once
// The request handler of zipwell: each operation it serves goes to the module that answers it.
#include <memory>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

#include "zip_state.hpp"

namespace zipwell {

class ZipHandler final : public plugin_protocol::VfsHandlerBase {
 public:
  // Owns the state of the process.
  explicit ZipHandler(ZipState state)
      : owned_(std::make_unique<ZipState>(std::move(state))), state_(*owned_) {}
  // Works on a state kept elsewhere (tests answer requests in-process).
  explicit ZipHandler(ZipState* borrowed) : state_(*borrowed) {}

 protected:
  using Sink = plugin_protocol::ProgressSink;
  Reply on_caps(plugin_protocol::op::Caps& o, const Sink& sink) override;
  Reply on_list_dir(plugin_protocol::op::ListDir& o, const Sink& sink) override;
  Reply on_stat(plugin_protocol::op::Stat& o, const Sink& sink) override;
  Reply on_read(plugin_protocol::op::Read& o, const Sink& sink) override;
  Reply on_read_range(plugin_protocol::op::ReadRange& o, const Sink& sink) override;
  Reply on_open_stream(plugin_protocol::op::OpenStream& o, const Sink& sink) override;
  Reply on_read_stream(plugin_protocol::op::ReadStream& o, const Sink& sink) override;
  Reply on_close_stream(plugin_protocol::op::CloseStream& o, const Sink& sink) override;
  Reply on_download(plugin_protocol::op::Download& o, const Sink& sink) override;
  Reply on_stat_tree(plugin_protocol::op::StatTree& o, const Sink& sink) override;
  Reply on_unlock(plugin_protocol::op::Unlock& o, const Sink& sink) override;
  Reply on_mkdir(plugin_protocol::op::Mkdir& o, const Sink& sink) override;
  Reply on_rename(plugin_protocol::op::Rename& o, const Sink& sink) override;
  Reply on_remove(plugin_protocol::op::Remove& o, const Sink& sink) override;
  Reply on_write(plugin_protocol::op::Write& o, const Sink& sink) override;
  Reply on_upload(plugin_protocol::op::Upload& o, const Sink& sink) override;
  Reply on_pack(plugin_protocol::op::Pack& o, const Sink& sink) override;
  Reply on_add_local(plugin_protocol::op::AddLocal& o, const Sink& sink) override;

 private:
  std::unique_ptr<ZipState> owned_;
  ZipState& state_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
plugin_protocol::PluginProgram program();

}  // namespace zipwell
