#pragma once
// The request handler of ftpbridge: the session (connection values, the one control
// connection made on first need, the first failure remembered) and every protocol operation
// as it is served over FTP.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp_client.hpp"
#include "ftp_state.hpp"
#include "listing.hpp"
#include "plugin_protocol/handler_base.hpp"
#include "plugin_protocol/runtime.hpp"

namespace ftpbridge {

namespace pp = plugin_protocol;

class FtpHandler final : public pp::HandlerBase {
 public:
  explicit FtpHandler(Settings settings, ClientTimeouts timeouts = {})
      : settings_(std::move(settings)), timeouts_(timeouts) {}

  // The control connection, or the failure text (the same text for every later call once
  // an attempt has failed).
  std::variant<FtpClient*, std::string> ensure_connected();

 protected:
  using Sink = pp::ProgressSink;
  pp::Reply on_caps(pp::op::Caps& o, const Sink& sink) override;
  pp::Reply on_close_stream(pp::op::CloseStream& o, const Sink& sink) override;
  pp::Reply on_open_stream(pp::op::OpenStream& o, const Sink& sink) override;
  pp::Reply on_read_stream(pp::op::ReadStream& o, const Sink& sink) override;
  pp::Reply on_render(pp::op::Render& o, const Sink& sink) override;
  pp::Reply on_render_level(pp::op::RenderLevel& o, const Sink& sink) override;
  pp::Reply on_render_region(pp::op::RenderRegion& o, const Sink& sink) override;
  pp::Reply on_list_dir(pp::op::ListDir& o, const Sink& sink) override;
  pp::Reply on_stat(pp::op::Stat& o, const Sink& sink) override;
  pp::Reply on_mkdir(pp::op::Mkdir& o, const Sink& sink) override;
  pp::Reply on_rename(pp::op::Rename& o, const Sink& sink) override;
  pp::Reply on_remove(pp::op::Remove& o, const Sink& sink) override;
  pp::Reply on_read(pp::op::Read& o, const Sink& sink) override;
  pp::Reply on_read_range(pp::op::ReadRange& o, const Sink& sink) override;
  pp::Reply on_write(pp::op::Write& o, const Sink& sink) override;
  pp::Reply on_upload(pp::op::Upload& o, const Sink& sink) override;
  pp::Reply on_download(pp::op::Download& o, const Sink& sink) override;

 private:
  // Connects on first need, then serves `o` over the connection.
  template <class O>
  pp::Reply on_server(O& o);

  Settings settings_;
  ClientTimeouts timeouts_;
  std::unique_ptr<FtpClient> client_;
  std::optional<std::string> remembered_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace ftpbridge
