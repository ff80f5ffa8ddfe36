#pragma once
// The request handler of ftpbridge: the session (connection values, the one control
// connection made on first need, the first failure remembered) and every protocol operation
// as it is served over FTP.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp_client.hpp"
#include "listing.hpp"
#include "plugin_protocol/runtime.hpp"

namespace ftpbridge {

namespace pp = plugin_protocol;

struct Settings {
  std::string host;
  std::uint16_t port = 21;
  std::string user = "anonymous";
  std::string password;
};

// Unsigned 16-bit decimal with an optional "+"; anything else gives 21.
std::uint16_t parse_port(const std::string& text);
// Connection values: host, port, user, password (unused: the password comes on stdin).
Settings parse_arguments(const std::vector<std::string>& values, const std::string& password);

class FtpDispatch : public pp::RequestHandler {
 public:
  explicit FtpDispatch(Settings settings, ClientTimeouts timeouts = {})
      : settings_(std::move(settings)), timeouts_(timeouts) {}
  pp::Reply handle(std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) override;

  // The control connection, or the failure text (the same text for every later call once
  // an attempt has failed).
  std::variant<FtpClient*, std::string> ensure_connected();

 private:
  Settings settings_;
  ClientTimeouts timeouts_;
  std::unique_ptr<FtpClient> client_;
  std::optional<std::string> remembered_;
};

}  // namespace ftpbridge
