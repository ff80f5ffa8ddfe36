#pragma once
// The request handler of tarwell and the operations it dispatches to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/wire.hpp>

#include "tar_state.hpp"

namespace tarwell {

using plugin_protocol::Bytes;

// Answers one request on the process's state.
Reply tar_handle(TarState& state, plugin_protocol::Op& op,
                 const plugin_protocol::ProgressSink& sink);

plugin_protocol::Caps tar_caps(const TarState& state);

Reply tar_open_stream(TarState& state, const std::string& path);
Reply tar_read_stream(TarState& state, std::uint64_t id);
Reply tar_close_stream(TarState& state, std::uint64_t id);
Reply tar_download(TarState& state, const plugin_protocol::op::Download& op);

// Creates a new archive at op.target; does not touch the state.
Reply tar_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink);

// Moves a finished temporary file to `target`, never replacing a file that appeared there in
// the meantime (that answers "archive already exists: {}"). Nothing on success.
std::optional<Reply> move_into_place(const std::string& temp_path, const std::string& target);

class TarHandler final : public plugin_protocol::RequestHandler {
 public:
  explicit TarHandler(TarState state) : state_(std::move(state)) {}
  Reply handle(std::uint64_t id, plugin_protocol::Op& op,
               const plugin_protocol::ProgressSink& sink) override;
  TarState& state() { return state_; }

 private:
  TarState state_;
};

// The six manifests tarwell writes beside itself, in order.
std::vector<plugin_protocol::ManifestRecord> tar_manifests();

// Everything run_plugin needs to run tarwell except its version, which the program takes from
// the build.
plugin_protocol::PluginProgram tar_program();

}  // namespace tarwell
