#pragma once
// The request handler of sftpbridge: every protocol operation as it is served over SFTP.
#include "plugin_protocol/network_handler.hpp"
#include "sftp_session.hpp"

namespace sftpbridge {

namespace pp = plugin_protocol;

class SftpHandler final : public pp::NetworkHandler {
 public:
  explicit SftpHandler(Settings settings, Timeouts timeouts = {});

 protected:
  // Connects on first need, then serves `request` over the connection.
  pp::Reply serve(pp::FileRequest request) override;

 private:
  SftpSession session_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace sftpbridge
