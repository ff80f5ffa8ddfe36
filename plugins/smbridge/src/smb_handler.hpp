#pragma once
// The request handler of smbridge: every protocol operation as it is served on SMB.
#include "plugin_protocol/network_handler.hpp"
#include "smb_session.hpp"

namespace smbridge {

class SmbHandler final : public pp::NetworkHandler {
 public:
  explicit SmbHandler(Settings settings);

 protected:
  // Opens the session on first need, then serves `request` on it.
  pp::Reply serve(pp::FileRequest request) override;
  pp::Reply on_write_chunk(pp::op::WriteChunk& o, const pp::ProgressSink& sink) override;

 private:
  template <class O>
  pp::Reply on_share(O& o);

  SmbSession session_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace smbridge
