#pragma once
// The request handler of smbridge: every protocol operation as it is served on SMB.
#include "plugin_protocol/handler_base.hpp"
#include "plugin_protocol/runtime.hpp"
#include "smb_session.hpp"

namespace smbridge {

class SmbHandler final : public pp::HandlerBase {
 public:
  explicit SmbHandler(Settings settings) : session_(std::move(settings)) {}

 protected:
  using Sink = pp::ProgressSink;
  pp::Reply on_list_dir(pp::op::ListDir& o, const Sink& sink) override;
  pp::Reply on_mkdir(pp::op::Mkdir& o, const Sink& sink) override;
  pp::Reply on_rename(pp::op::Rename& o, const Sink& sink) override;
  pp::Reply on_remove(pp::op::Remove& o, const Sink& sink) override;
  pp::Reply on_read(pp::op::Read& o, const Sink& sink) override;
  pp::Reply on_write(pp::op::Write& o, const Sink& sink) override;
  pp::Reply on_stat(pp::op::Stat& o, const Sink& sink) override;
  pp::Reply on_read_range(pp::op::ReadRange& o, const Sink& sink) override;
  pp::Reply on_write_chunk(pp::op::WriteChunk& o, const Sink& sink) override;
  pp::Reply on_upload(pp::op::Upload& o, const Sink& sink) override;
  pp::Reply on_download(pp::op::Download& o, const Sink& sink) override;
  pp::Reply on_caps(pp::op::Caps& o, const Sink& sink) override;
  pp::Reply on_close_stream(pp::op::CloseStream& o, const Sink& sink) override;
  pp::Reply on_open_stream(pp::op::OpenStream& o, const Sink& sink) override;
  pp::Reply on_read_stream(pp::op::ReadStream& o, const Sink& sink) override;
  pp::Reply on_render(pp::op::Render& o, const Sink& sink) override;
  pp::Reply on_render_level(pp::op::RenderLevel& o, const Sink& sink) override;
  pp::Reply on_render_region(pp::op::RenderRegion& o, const Sink& sink) override;

 private:
  // Opens the session on first need, then serves `o` on it.
  template <class O>
  pp::Reply on_share(O& o);

  SmbSession session_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace smbridge
