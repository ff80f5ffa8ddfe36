#pragma once
// The request handler of smbridge: every protocol operation as it is served on SMB.
#include "plugin_protocol/runtime.hpp"
#include "smb_session.hpp"

namespace smbridge {

class SmbDispatch : public pp::RequestHandler {
 public:
  explicit SmbDispatch(Settings settings) : session_(std::move(settings)) {}
  pp::Reply handle(std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) override;

 private:
  SmbSession session_;
};

}  // namespace smbridge
