#pragma once
// The base of every plugin's request handler: one virtual per wire operation. A plugin
// overrides the operations it serves; every other one answers code Unsupported with
// "<operation> not supported" (e.g. "pack not supported"), so a new operation reaches every
// plugin without an edit.
#include <string_view>

#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/wire.hpp>

namespace plugin_protocol {

// The removal mode of a Remove request.
inline RemoveMode remove_mode(const op::Remove& request) {
  return request.recursive ? RemoveMode::Recursive : RemoveMode::Single;
}

class HandlerBase : public RequestHandler {
 public:
  // Hands the request to the virtual of its operation. A plugin with a step every request
  // takes first (a fault to inject, a path to rewrite) overrides this and calls it after.
  Reply handle(std::uint64_t id, Op& op, const ProgressSink& sink) override;

  // The answer of an operation a plugin does not serve.
  static reply::Error not_supported(std::string_view what);
  static reply::Error not_supported(const Op& op);

 protected:
  // `sink` carries the request id; Progress goes out through send_progress(sink, …).
  virtual Reply on_list_dir(op::ListDir& request, const ProgressSink& sink);
  virtual Reply on_mkdir(op::Mkdir& request, const ProgressSink& sink);
  virtual Reply on_rename(op::Rename& request, const ProgressSink& sink);
  virtual Reply on_remove(op::Remove& request, const ProgressSink& sink);
  virtual Reply on_trash(op::Trash& request, const ProgressSink& sink);
  virtual Reply on_read(op::Read& request, const ProgressSink& sink);
  virtual Reply on_write(op::Write& request, const ProgressSink& sink);
  virtual Reply on_caps(op::Caps& request, const ProgressSink& sink);
  virtual Reply on_render(op::Render& request, const ProgressSink& sink);
  virtual Reply on_render_level(op::RenderLevel& request, const ProgressSink& sink);
  virtual Reply on_render_region(op::RenderRegion& request, const ProgressSink& sink);
  virtual Reply on_read_range(op::ReadRange& request, const ProgressSink& sink);
  virtual Reply on_write_chunk(op::WriteChunk& request, const ProgressSink& sink);
  virtual Reply on_pack(op::Pack& request, const ProgressSink& sink);
  virtual Reply on_unlock(op::Unlock& request, const ProgressSink& sink);
  virtual Reply on_stat(op::Stat& request, const ProgressSink& sink);
  virtual Reply on_open_stream(op::OpenStream& request, const ProgressSink& sink);
  virtual Reply on_read_stream(op::ReadStream& request, const ProgressSink& sink);
  virtual Reply on_close_stream(op::CloseStream& request, const ProgressSink& sink);
  virtual Reply on_upload(op::Upload& request, const ProgressSink& sink);
  virtual Reply on_download(op::Download& request, const ProgressSink& sink);
  virtual Reply on_stat_tree(op::StatTree& request, const ProgressSink& sink);
  virtual Reply on_add_local(op::AddLocal& request, const ProgressSink& sink);
};

// The base of a plugin that serves a store (an archive, a connection): the render operations
// answer code Unsupported with "this is a VFS plugin and does not render".
class VfsHandlerBase : public HandlerBase {
 public:
  static reply::Error does_not_render();

 protected:
  Reply on_render(op::Render& request, const ProgressSink& sink) override;
  Reply on_render_level(op::RenderLevel& request, const ProgressSink& sink) override;
  Reply on_render_region(op::RenderRegion& request, const ProgressSink& sink) override;
};

}  // namespace plugin_protocol
