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
#include "plugin_protocol/network_handler.hpp"

namespace ftpbridge {

namespace pp = plugin_protocol;

class FtpHandler final : public pp::NetworkHandler {
 public:
  explicit FtpHandler(Settings settings, ClientTimeouts timeouts = {});

  // The control connection, or the failure text (the same text for every later call once
  // an attempt has failed).
  std::variant<FtpClient*, std::string> ensure_connected();

 protected:
  // Connects on first need, then serves `request` over the connection.
  pp::Reply serve(pp::FileRequest request) override;

 private:
  Settings settings_;
  ClientTimeouts timeouts_;
  std::unique_ptr<FtpClient> client_;
  std::optional<std::string> remembered_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
pp::PluginProgram program();

}  // namespace ftpbridge
