#pragma once
// The request handler of sevenwell: each operation it serves goes to the module answering it.
#include <memory>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

#include "seven_state.hpp"

namespace sevenwell {

class SevenHandler final : public plugin_protocol::VfsHandlerBase {
 public:
  // Owns the state of the process.
  explicit SevenHandler(SevenState state)
      : owned_(std::make_unique<SevenState>(std::move(state))), state_(*owned_) {}
  // Works on a state kept elsewhere (tests answer requests in-process).
  explicit SevenHandler(SevenState* borrowed) : state_(*borrowed) {}

 protected:
  using Sink = pp::ProgressSink;
  pp::Reply on_caps(pp::op::Caps& o, const Sink& sink) override;
  pp::Reply on_unlock(pp::op::Unlock& o, const Sink& sink) override;
  pp::Reply on_list_dir(pp::op::ListDir& o, const Sink& sink) override;
  pp::Reply on_stat(pp::op::Stat& o, const Sink& sink) override;
  pp::Reply on_read(pp::op::Read& o, const Sink& sink) override;
  pp::Reply on_read_range(pp::op::ReadRange& o, const Sink& sink) override;
  pp::Reply on_open_stream(pp::op::OpenStream& o, const Sink& sink) override;
  pp::Reply on_read_stream(pp::op::ReadStream& o, const Sink& sink) override;
  pp::Reply on_close_stream(pp::op::CloseStream& o, const Sink& sink) override;
  pp::Reply on_download(pp::op::Download& o, const Sink& sink) override;
  pp::Reply on_stat_tree(pp::op::StatTree& o, const Sink& sink) override;
  pp::Reply on_mkdir(pp::op::Mkdir& o, const Sink& sink) override;
  pp::Reply on_rename(pp::op::Rename& o, const Sink& sink) override;
  pp::Reply on_remove(pp::op::Remove& o, const Sink& sink) override;
  pp::Reply on_write(pp::op::Write& o, const Sink& sink) override;
  pp::Reply on_upload(pp::op::Upload& o, const Sink& sink) override;
  pp::Reply on_add_local(pp::op::AddLocal& o, const Sink& sink) override;
  pp::Reply on_pack(pp::op::Pack& o, const Sink& sink) override;

 private:
  std::unique_ptr<SevenState> owned_;
  SevenState& state_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace sevenwell
