#pragma once
// The request handler of sftpbridge: every protocol operation as it is served over SFTP.
#include "plugin_protocol/runtime.hpp"
#include "sftp_session.hpp"

namespace sftpbridge {

namespace pp = plugin_protocol;

class SftpDispatch : public pp::RequestHandler {
 public:
  explicit SftpDispatch(Settings settings, Timeouts timeouts = {})
      : session_(std::move(settings), timeouts) {}
  pp::Reply handle(std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) override;

 private:
  SftpSession session_;
};

}  // namespace sftpbridge
