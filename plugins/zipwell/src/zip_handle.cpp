// Dispatch of one request to the module that answers it.
#include <fmt/format.h>

#include "zip_state.hpp"

namespace zipwell {

using plugin_protocol::ErrorCode;
namespace op = plugin_protocol::op;
namespace reply = plugin_protocol::reply;

// Builds the state from one pass of index_archive. Failure is not signalled to the caller: an
// unreadable archive still yields a state, with the reason in `open_error`, while a missing file
// yields an empty one with `on_disk` false and no error.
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

// Picks the answer by the type held in the request variant. The unnamed id plays no part in it,
// and the request is passed as non-const, so the called functions may change it.
Reply zip_handle(ZipState& state, std::uint64_t, plugin_protocol::Op& request,
                 const plugin_protocol::ProgressSink& sink) {
  return std::visit(
      [&](auto& o) -> Reply {
        using T = std::decay_t<decltype(o)>;
        // T has to be the bare type, because decltype(o) is a reference and would match none of
        // the tests. With `if constexpr` the branches not taken are discarded, which lets each one
        // use fields that only its own request has.
        if constexpr (std::is_same_v<T, op::Caps>) {
          return reply::Caps{zip_caps(state)};
        } else if constexpr (std::is_same_v<T, op::ListDir>) {
          return zip_list_dir(state, o.path);
        } else if constexpr (std::is_same_v<T, op::Stat>) {
          return zip_stat(state, o.path);
        } else if constexpr (std::is_same_v<T, op::Read>) {
          return zip_read(state, o.path, o.cap);
        } else if constexpr (std::is_same_v<T, op::ReadRange>) {
          return zip_read_range(state, o.path, o.offset, o.length);
        } else if constexpr (std::is_same_v<T, op::OpenStream>) {
          return zip_open_stream(state, o.path);
        } else if constexpr (std::is_same_v<T, op::ReadStream>) {
          // Open streams live in the state, so a stream id means something only while the same
          // ZipState is passed from call to call.
          return state.streams.read(o.stream_id);
        } else if constexpr (std::is_same_v<T, op::CloseStream>) {
          return state.streams.close(o.stream_id);
        } else if constexpr (std::is_same_v<T, op::Download>) {
          return zip_download(state, o);
        } else if constexpr (std::is_same_v<T, op::StatTree>) {
          return zip_stat_tree(state, o.path);
        } else if constexpr (std::is_same_v<T, op::Unlock>) {
          return zip_unlock(state, o.password);
        } else if constexpr (std::is_same_v<T, op::Trash>) {
          // Refused here without touching the state, as are the render requests and WriteChunk
          // below.
          return reply::Error{ErrorCode::Unsupported, "trash not supported"};
        } else if constexpr (std::is_same_v<T, op::Render> || std::is_same_v<T, op::RenderLevel> ||
                             std::is_same_v<T, op::RenderRegion>) {
          return reply::Error{ErrorCode::Unsupported, "this is a VFS plugin and does not render"};
        } else if constexpr (std::is_same_v<T, op::Mkdir>) {
          return zip_mkdir(state, o.path);
        } else if constexpr (std::is_same_v<T, op::Rename>) {
          return zip_rename(state, o.from, o.to);
        } else if constexpr (std::is_same_v<T, op::Remove>) {
          return zip_remove(state, o.path, o.recursive);
        } else if constexpr (std::is_same_v<T, op::Write>) {
          return zip_write(state, o.path, o.data);
        } else if constexpr (std::is_same_v<T, op::WriteChunk>) {
          return reply::Error{ErrorCode::Unsupported, "write_chunk not supported"};
        } else if constexpr (std::is_same_v<T, op::Upload>) {
          return zip_upload(state, o);
        } else if constexpr (std::is_same_v<T, op::Pack>) {
          // Packing gets no state, only the request and the progress sink; AddLocal below needs
          // both the state and the sink.
          return zip_pack(o, sink);
        } else if constexpr (std::is_same_v<T, op::AddLocal>) {
          return zip_add_local(state, o, sink);
        } else {
          // The condition depends on T, so it is evaluated only if this branch is instantiated.
          // Adding a request type to the variant without a branch above then stops the build
          // instead of failing at run time.
          static_assert(sizeof(T) == 0, "every request kind is answered");
        }
      },
      request);
}

}  // namespace zipwell
