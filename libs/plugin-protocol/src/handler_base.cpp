/*
 * Routes each decoded plugin request to the handler method for its operation, and supplies the
 * answer where a plugin brings none of its own. handle() visits the Op variant and calls the
 * matching on_* method, whose Reply goes back to the caller unchanged. The HandlerBase defaults
 * look at neither the request nor the progress sink and answer with an Unsupported error naming
 * the operation. VfsHandlerBase has its own versions of the three render methods, which share one
 * fixed message instead. Nothing is kept between calls here, so these defaults do not depend on
 * the order of requests.
 */
#include "plugin_protocol/handler_base.hpp"

#include <string>
#include <variant>

namespace plugin_protocol {

// Builds a message that owns its text, so `what` need only live until the call returns: "pack"
// gives "pack not supported".
reply::Error HandlerBase::not_supported(std::string_view what) {
  return reply::Error{ErrorCode::Unsupported, std::string(what) + " not supported"};
}

// Takes the name from op_name(), for callers that hold the whole request. The defaults below pass
// literals instead, so renaming an operation means changing both places to keep the replies alike.
reply::Error HandlerBase::not_supported(const Op& op) {
  return not_supported(op_name(op));
}

// The request id is ignored: pairing the reply with its request is left to the caller. `op` is a
// non-const reference, so a handler may move large fields such as Write::data out of it; the
// caller must not count on its contents afterwards.
Reply HandlerBase::handle(std::uint64_t, Op& op, const ProgressSink& sink) {
  // std::visit needs a matching overload for every alternative of Op, so adding an operation to
  // the variant fails to compile until it is routed here.
  struct Visit {
    HandlerBase& self;
    const ProgressSink& sink;
    Reply operator()(op::ListDir& o) { return self.on_list_dir(o, sink); }
    Reply operator()(op::Mkdir& o) { return self.on_mkdir(o, sink); }
    Reply operator()(op::Rename& o) { return self.on_rename(o, sink); }
    Reply operator()(op::Remove& o) { return self.on_remove(o, sink); }
    Reply operator()(op::Trash& o) { return self.on_trash(o, sink); }
    Reply operator()(op::Read& o) { return self.on_read(o, sink); }
    Reply operator()(op::Write& o) { return self.on_write(o, sink); }
    Reply operator()(op::Caps& o) { return self.on_caps(o, sink); }
    Reply operator()(op::Render& o) { return self.on_render(o, sink); }
    Reply operator()(op::RenderLevel& o) { return self.on_render_level(o, sink); }
    Reply operator()(op::RenderRegion& o) { return self.on_render_region(o, sink); }
    Reply operator()(op::ReadRange& o) { return self.on_read_range(o, sink); }
    Reply operator()(op::WriteChunk& o) { return self.on_write_chunk(o, sink); }
    Reply operator()(op::Pack& o) { return self.on_pack(o, sink); }
    Reply operator()(op::Unlock& o) { return self.on_unlock(o, sink); }
    Reply operator()(op::Stat& o) { return self.on_stat(o, sink); }
    Reply operator()(op::OpenStream& o) { return self.on_open_stream(o, sink); }
    Reply operator()(op::ReadStream& o) { return self.on_read_stream(o, sink); }
    Reply operator()(op::CloseStream& o) { return self.on_close_stream(o, sink); }
    Reply operator()(op::Upload& o) { return self.on_upload(o, sink); }
    Reply operator()(op::Download& o) { return self.on_download(o, sink); }
    Reply operator()(op::StatTree& o) { return self.on_stat_tree(o, sink); }
    Reply operator()(op::AddLocal& o) { return self.on_add_local(o, sink); }
  };
  // Visit holds only references and lives for this one call; the handler runs on the calling
  // thread before handle() returns.
  return std::visit(Visit{*this, sink}, op);
}

Reply HandlerBase::on_list_dir(op::ListDir&, const ProgressSink&) {
  return not_supported("list_dir");
}

Reply HandlerBase::on_mkdir(op::Mkdir&, const ProgressSink&) {
  return not_supported("mkdir");
}

Reply HandlerBase::on_rename(op::Rename&, const ProgressSink&) {
  return not_supported("rename");
}

Reply HandlerBase::on_remove(op::Remove&, const ProgressSink&) {
  return not_supported("remove");
}

Reply HandlerBase::on_trash(op::Trash&, const ProgressSink&) {
  return not_supported("trash");
}

Reply HandlerBase::on_read(op::Read&, const ProgressSink&) {
  return not_supported("read");
}

Reply HandlerBase::on_write(op::Write&, const ProgressSink&) {
  return not_supported("write");
}

// Without its own version a plugin answers a capability query with an error, not with an empty set
// of flags.
Reply HandlerBase::on_caps(op::Caps&, const ProgressSink&) {
  return not_supported("caps");
}

Reply HandlerBase::on_render(op::Render&, const ProgressSink&) {
  return not_supported("render");
}

Reply HandlerBase::on_render_level(op::RenderLevel&, const ProgressSink&) {
  return not_supported("render_level");
}

Reply HandlerBase::on_render_region(op::RenderRegion&, const ProgressSink&) {
  return not_supported("render_region");
}

Reply HandlerBase::on_read_range(op::ReadRange&, const ProgressSink&) {
  return not_supported("read_range");
}

Reply HandlerBase::on_write_chunk(op::WriteChunk&, const ProgressSink&) {
  return not_supported("write_chunk");
}

Reply HandlerBase::on_pack(op::Pack&, const ProgressSink&) {
  return not_supported("pack");
}

Reply HandlerBase::on_unlock(op::Unlock&, const ProgressSink&) {
  return not_supported("unlock");
}

Reply HandlerBase::on_stat(op::Stat&, const ProgressSink&) {
  return not_supported("stat");
}

Reply HandlerBase::on_open_stream(op::OpenStream&, const ProgressSink&) {
  return not_supported("open_stream");
}

Reply HandlerBase::on_read_stream(op::ReadStream&, const ProgressSink&) {
  return not_supported("read_stream");
}

Reply HandlerBase::on_close_stream(op::CloseStream&, const ProgressSink&) {
  return not_supported("close_stream");
}

Reply HandlerBase::on_upload(op::Upload&, const ProgressSink&) {
  return not_supported("upload");
}

Reply HandlerBase::on_download(op::Download&, const ProgressSink&) {
  return not_supported("download");
}

Reply HandlerBase::on_stat_tree(op::StatTree&, const ProgressSink&) {
  return not_supported("stat_tree");
}

Reply HandlerBase::on_add_local(op::AddLocal&, const ProgressSink&) {
  return not_supported("add_local");
}

// Kept in one place so that the three render methods below give the same code and text.
reply::Error VfsHandlerBase::does_not_render() {
  return reply::Error{ErrorCode::Unsupported, "this is a VFS plugin and does not render"};
}

Reply VfsHandlerBase::on_render(op::Render&, const ProgressSink&) {
  return does_not_render();
}

Reply VfsHandlerBase::on_render_level(op::RenderLevel&, const ProgressSink&) {
  return does_not_render();
}

Reply VfsHandlerBase::on_render_region(op::RenderRegion&, const ProgressSink&) {
  return does_not_render();
}

}  // namespace plugin_protocol
