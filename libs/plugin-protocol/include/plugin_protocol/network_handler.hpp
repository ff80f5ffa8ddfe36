#pragma once
// What every network plugin (one remote server as a store) has in common: its program
// description, its first connection values, the answers it gives without the server and the
// hand-over of each file operation to the plugin's own serving step.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

namespace plugin_protocol {

// Unsigned 16-bit decimal with an optional "+"; anything else gives `fallback`.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback);

// The connection values every network plugin takes first, in the order its manifest lists
// them: host, port, user. A value not passed keeps the default of `S`; the password comes
// from standard input, not from the values.
template <class S>
S connection_settings(const std::vector<std::string>& values, const std::string& password) {
  S s;
  if (values.size() > 0) s.host = values[0];
  if (values.size() > 1) s.port = parse_port(values[1], s.port);
  if (values.size() > 2) s.user = values[2];
  s.password = password;
  return s;
}

// Makes the request handler from the connection values and the password (the first secret,
// empty when none came).
using NetworkOpenStep = std::function<std::unique_ptr<RequestHandler>(
    const std::vector<std::string>& values, const std::string& password)>;

// The program of a network plugin: one manifest (text that lives as long as the program), any
// number of connection values.
PluginProgram network_program(std::string hello_id, std::string usage, std::string_view manifest,
                              NetworkOpenStep open);

// A name a server listed that the host can show and join onto a folder: one store-path
// component, valid UTF-8.
bool listable_name(std::string_view name);

// One of the file operations every network plugin serves over its connection.
using FileRequest = std::variant<op::ListDir*, op::Stat*, op::Mkdir*, op::Rename*, op::Remove*,
                                 op::Read*, op::ReadRange*, op::Write*, op::Upload*, op::Download*>;

// The request handler of a network plugin. It answers without the server: its fixed caps, no
// read streams (closing one is a no-op) and no rendering. The file operations every network
// plugin serves go to serve(), which connects on first need; any other operation a plugin
// serves it overrides itself.
class NetworkHandler : public VfsHandlerBase {
 public:
  explicit NetworkHandler(Caps caps) : caps_(caps) {}

 protected:
  virtual Reply serve(FileRequest request) = 0;

  Reply on_caps(op::Caps& request, const ProgressSink& sink) override;
  Reply on_open_stream(op::OpenStream& request, const ProgressSink& sink) override;
  Reply on_read_stream(op::ReadStream& request, const ProgressSink& sink) override;
  Reply on_close_stream(op::CloseStream& request, const ProgressSink& sink) override;

  Reply on_list_dir(op::ListDir& request, const ProgressSink& sink) override;
  Reply on_stat(op::Stat& request, const ProgressSink& sink) override;
  Reply on_mkdir(op::Mkdir& request, const ProgressSink& sink) override;
  Reply on_rename(op::Rename& request, const ProgressSink& sink) override;
  Reply on_remove(op::Remove& request, const ProgressSink& sink) override;
  Reply on_read(op::Read& request, const ProgressSink& sink) override;
  Reply on_read_range(op::ReadRange& request, const ProgressSink& sink) override;
  Reply on_write(op::Write& request, const ProgressSink& sink) override;
  Reply on_upload(op::Upload& request, const ProgressSink& sink) override;
  Reply on_download(op::Download& request, const ProgressSink& sink) override;

 private:
  Caps caps_;
};

}  // namespace plugin_protocol
