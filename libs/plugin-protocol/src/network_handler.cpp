/*
 * Supplies the common parts of network plugins: reading a port, checking a listed name, describing
 * the program and answering requests. network_program wraps the caller's connection step so that
 * run_plugin can call it with the command-line values and the first secret from standard input. In
 * the handler, folder and file requests go on to serve by pointer, while capability and stream
 * requests are answered on the spot.
 */
#include "plugin_protocol/network_handler.hpp"
#include <plimbar/utf8.hpp>

#include <utility>

#include "plugin_protocol/store_path.hpp"

namespace plugin_protocol {

// Takes one optional plus sign and one to five digits. "+80" gives 80, "00022" gives 22 and "0"
// gives 0, while "65536", "+" and "8a" give the fallback.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range test.
  if (text.empty() || text.size() > 5) return fallback;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 65535 ? fallback : static_cast<std::uint16_t>(v);
}

PluginProgram network_program(std::string hello_id, std::string usage, std::string_view manifest,
                              NetworkOpenStep open) {
  PluginProgram program;
  program.hello_id = std::move(hello_id);
  program.usage = std::move(usage);
  // The empty file name makes write_manifest name the file after the executable.
  program.manifests = {ManifestRecord{"", manifest}};
  program.kind = PluginKind::Network;
  program.min_values = 0;
  program.open = [open = std::move(open)](PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<RequestHandler>, std::string> {
    // Without a secret line the connection step gets an empty password, the same as for a blank
    // first line.
    const std::string password = args.secrets.empty() ? std::string() : args.secrets.front();
    return open(args.values, password);
  };
  return program;
}

bool listable_name(std::string_view name) {
  return StorePath::valid_name(name) && plimbar::is_valid_utf8(name);
}

Reply NetworkHandler::on_caps(op::Caps&, const ProgressSink&) {
  return reply::Caps{caps_};
}

Reply NetworkHandler::on_open_stream(op::OpenStream&, const ProgressSink&) {
  return not_supported("read stream");
}

Reply NetworkHandler::on_read_stream(op::ReadStream&, const ProgressSink&) {
  return not_supported("read stream");
}

Reply NetworkHandler::on_close_stream(op::CloseStream&, const ProgressSink&) {
  return reply::Ok{};
}

Reply NetworkHandler::on_list_dir(op::ListDir& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_stat(op::Stat& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_mkdir(op::Mkdir& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_rename(op::Rename& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_remove(op::Remove& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_read(op::Read& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_read_range(op::ReadRange& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_write(op::Write& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_upload(op::Upload& request, const ProgressSink&) {
  return serve(&request);
}

Reply NetworkHandler::on_download(op::Download& request, const ProgressSink&) {
  return serve(&request);
}

}  // namespace plugin_protocol
