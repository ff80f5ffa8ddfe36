#pragma once
// testplug: a plugin that serves a local folder as its store and misbehaves on request, so
// that the host side can be tested against a real process.
//
// Process-wide behaviour comes from TESTPLUG_MODE or, when that is unset, from the first
// line of "<store>/.testplug-mode":
//   never-connect   sleeps without connecting        exit-early     exits 3 before connecting
//   progress-first  sends Progress before Hello      protocol2      says Hello with version 2
//   silent          connects and never says Hello    foreign-id     answers with another id
//   flood-stderr    writes 3 MiB to stderr first     ignore-close   outlives the socket close
//   echo            writes its arguments and standard input to stderr
//   late-connect    waits half a second before its ordinary start-up
//   no-caps         never answers the capability query, answers Ok to everything else
//   short-read      answers every ReadRange with at most a third of what was asked (at least 1)
//   long-read       answers every ReadRange with 100 bytes more than asked
//   download        claims ranged local downloads and serves Download; ReadRange past the
//                   start fails, so whatever comes after the first chunk came by Download
//   long-download   as download, writing 100 bytes more than asked
//   unserved-download  claims ranged local downloads but answers Download as unsupported
//   broken-download    claims them and answers every Download with the error "download broke"
// Request paths that trigger a fault: "/.drop" (exit mid-request), "/.drop-once" (the
// first time only, then served as "/"), "/.hang" (never answers), "/.slow" (ten Progress
// 100 ms apart, then served as "/"), "/.half" (half a Response, then exit), "/.garbage" (a
// message that does not decode, then Ok), "/.throw" (the handler fails without a reply). Read of
// "/.args", "/.stdin", "/.socket" and "/.id" returns the arguments, the standard input lines, the
// socket name and the request's id;
// "/.ok" answers Ok to anything and ListDir of "/.unsafe" lists names no host may use.
// "<store>/.testplug-password" holding a password locks the store until Unlock.
#include <cstdint>
#include <optional>
#include <string>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

#include "testplug_state.hpp"

namespace testplug {

using plugin_protocol::Reply;

// Serves the folder of the state, with the faults its request paths trigger.
class TestplugHandler final : public plugin_protocol::HandlerBase {
 public:
  explicit TestplugHandler(TestplugState state) : state_(std::move(state)) {}

  Reply handle(std::uint64_t id, plugin_protocol::Op& op,
               const plugin_protocol::ProgressSink& sink) override;

 protected:
  using Sink = plugin_protocol::ProgressSink;
  Reply on_caps(plugin_protocol::op::Caps& o, const Sink& sink) override;
  Reply on_unlock(plugin_protocol::op::Unlock& o, const Sink& sink) override;
  Reply on_list_dir(plugin_protocol::op::ListDir& o, const Sink& sink) override;
  Reply on_stat(plugin_protocol::op::Stat& o, const Sink& sink) override;
  Reply on_read(plugin_protocol::op::Read& o, const Sink& sink) override;
  Reply on_read_range(plugin_protocol::op::ReadRange& o, const Sink& sink) override;
  Reply on_download(plugin_protocol::op::Download& o, const Sink& sink) override;
  Reply on_write(plugin_protocol::op::Write& o, const Sink& sink) override;
  Reply on_write_chunk(plugin_protocol::op::WriteChunk& o, const Sink& sink) override;
  Reply on_mkdir(plugin_protocol::op::Mkdir& o, const Sink& sink) override;
  Reply on_rename(plugin_protocol::op::Rename& o, const Sink& sink) override;
  Reply on_remove(plugin_protocol::op::Remove& o, const Sink& sink) override;
  Reply on_stat_tree(plugin_protocol::op::StatTree& o, const Sink& sink) override;
  Reply on_open_stream(plugin_protocol::op::OpenStream& o, const Sink& sink) override;
  Reply on_read_stream(plugin_protocol::op::ReadStream& o, const Sink& sink) override;
  Reply on_close_stream(plugin_protocol::op::CloseStream& o, const Sink& sink) override;
  Reply on_pack(plugin_protocol::op::Pack& o, const Sink& sink) override;
  Reply on_add_local(plugin_protocol::op::AddLocal& o, const Sink& sink) override;

 private:
  // Faults triggered by the request's path; nullopt when the request is served normally.
  std::optional<Reply> faults(std::uint64_t id, std::string& path, const Sink& sink);
  // The local path of a normalised store path, and of any store path.
  std::string local(const std::string& normalized) const;
  std::string local_of(std::string_view path) const;

  TestplugState state_;
};

// The whole process: the start-up modes, then the ordinary plugin run; returns its status.
int run(int argc, char** argv);

}  // namespace testplug
