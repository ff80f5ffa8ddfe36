// The request handler of zipwell and its program description.
#include <fmt/format.h>

#include "zip_handler.hpp"

namespace zipwell {

using plugin_protocol::ErrorCode;
namespace op = plugin_protocol::op;
namespace reply = plugin_protocol::reply;

// The strings and containers are moved out of the local index, so a large archive's entries are
// not copied; the two flags are plain values. Check `open_error` before relying on `entries`, as
// indexing may have stopped partway.
ZipState zip_open_index(const std::string& archive_path) {
  ZipState state;
  state.archive_path = archive_path;
  ArchiveIndex index = index_archive(archive_path);
  state.comment = std::move(index.comment);
  state.open_error = std::move(index.open_error);
  state.entries = std::move(index.entries);
  state.folders = std::move(index.folders);
  state.hidden = std::move(index.hidden);
  state.encrypted = index.encrypted;
  state.on_disk = index.on_disk;
  return state;
}

// Passing the address selects the borrowing constructor, so the handler works directly on the
// caller's state and changes outlast this call. Passing `state` itself would select the owning
// constructor, which takes a ZipState by value, and the changes would be lost with the handler.
Reply zip_handle(ZipState& state, std::uint64_t id, plugin_protocol::Op& request,
                 const plugin_protocol::ProgressSink& sink) {
  ZipHandler handler(&state);
  return handler.handle(id, request, sink);
}

namespace {

// As a raw string it keeps the backslash of the icon escape and the version mark as literal text,
// to be dealt with by whatever reads the manifest.
constexpr std::string_view MANIFEST = R"(id = "zip"
name = "Zip archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "zipwell"

[packer]
extensions = ["zip"]
mime = ["application/zip"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
icon = "\uf410"
)";
}  // namespace

Reply ZipHandler::on_caps(op::Caps&, const Sink&) {
  return reply::Caps{zip_caps(state_)};
}
Reply ZipHandler::on_list_dir(op::ListDir& o, const Sink&) {
  return zip_list_dir(state_, o.path);
}
Reply ZipHandler::on_stat(op::Stat& o, const Sink&) {
  return zip_stat(state_, o.path);
}
Reply ZipHandler::on_read(op::Read& o, const Sink&) {
  return zip_read(state_, o.path, o.cap);
}
Reply ZipHandler::on_read_range(op::ReadRange& o, const Sink&) {
  return zip_read_range(state_, o.path, o.offset, o.length);
}
Reply ZipHandler::on_open_stream(op::OpenStream& o, const Sink&) {
  return zip_open_stream(state_, o.path);
}
// Reads and closes go straight to the streams kept in the state, so they must reach the same state
// that on_open_stream used.
Reply ZipHandler::on_read_stream(op::ReadStream& o, const Sink&) {
  return state_.streams.read(o.stream_id);
}
Reply ZipHandler::on_close_stream(op::CloseStream& o, const Sink&) {
  return state_.streams.close(o.stream_id);
}
Reply ZipHandler::on_download(op::Download& o, const Sink&) {
  return zip_download(state_, o);
}
Reply ZipHandler::on_stat_tree(op::StatTree& o, const Sink&) {
  return zip_stat_tree(state_, o.path);
}
Reply ZipHandler::on_unlock(op::Unlock& o, const Sink&) {
  return zip_unlock(state_, o.password);
}
Reply ZipHandler::on_mkdir(op::Mkdir& o, const Sink&) {
  return zip_mkdir(state_, o.path);
}
Reply ZipHandler::on_rename(op::Rename& o, const Sink&) {
  return zip_rename(state_, o.from, o.to);
}
// The mode is worked out by remove_mode from the whole request, not read from a single field here.
Reply ZipHandler::on_remove(op::Remove& o, const Sink&) {
  return zip_remove(state_, o.path, plugin_protocol::remove_mode(o));
}
Reply ZipHandler::on_write(op::Write& o, const Sink&) {
  return zip_write(state_, o.path, o.data);
}
Reply ZipHandler::on_upload(op::Upload& o, const Sink&) {
  return zip_upload(state_, o);
}
// `state_` is left out on purpose of the call: the request alone says what to pack.
Reply ZipHandler::on_pack(op::Pack& o, const Sink& sink) {
  return zip_pack(o, sink);
}
Reply ZipHandler::on_add_local(op::AddLocal& o, const Sink& sink) {
  return zip_add_local(state_, o, sink);
}

// Nothing is opened until the lambda is called with a path. It then hands a temporary ZipState to
// the owning constructor, so the handler keeps the state alive. An archive that cannot be read
// still gets a handler, with the reason held in `open_error`.
plugin_protocol::PluginProgram program() {
  return plugin_protocol::archive_program(
      "zip", "usage: zipwell <socket> <archive>", {{"", MANIFEST}}, [](const std::string& archive) {
        return std::make_unique<ZipHandler>(zip_open_index(archive));
      });
}

}  // namespace zipwell
