#pragma once
// Drives a preview plugin the way the viewer does: a fresh output segment per request, the
// reply, and the bytes the plugin wrote into the segment.
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <plugin_protocol/shared_memory.hpp>
#include <plugin_protocol/wire.hpp>
#include <plugin_testhost/test_host.hpp>

namespace image_test {

inline constexpr std::uint64_t SEGMENT_SIZE = 32ull << 20;

struct RenderReply {
  plugin_protocol::Reply reply;
  std::vector<std::uint8_t> bytes;  // the segment's first `length` bytes after Rendered
  bool rendered() const { return std::holds_alternative<plugin_protocol::reply::Rendered>(reply); }
  const plugin_protocol::reply::Error* error() const {
    return std::get_if<plugin_protocol::reply::Error>(&reply);
  }
};

inline std::string fresh_segment_name() {
  static std::atomic<unsigned> counter{0};
  return "pb-ro-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Sends `op` (a Render, RenderLevel or RenderRegion whose output segment is filled in here).
template <class Op>
RenderReply call_with_segment(plugin_testhost::TestHost& host, Op op,
                              std::uint64_t size = SEGMENT_SIZE) {
  const std::string name = fresh_segment_name();
  auto seg = plugin_protocol::SharedMemory::create(name, size);
  if (!seg) throw std::runtime_error("segment: " + seg.error());
  op.output_segment = name;
  op.output_capacity = size;
  auto reply = host.call(op);
  (void)plugin_protocol::SharedMemory::unlink(name);
  if (!reply) throw std::runtime_error("call: " + reply.error());
  RenderReply out{std::move(*reply), {}};
  if (auto* r = std::get_if<plugin_protocol::reply::Rendered>(&out.reply))
    out.bytes.assign(seg->bytes().begin(),
                     seg->bytes().begin() + static_cast<std::ptrdiff_t>(r->length));
  return out;
}

inline RenderReply render_file(plugin_testhost::TestHost& host, const std::string& path,
                               std::uint64_t size = SEGMENT_SIZE) {
  plugin_protocol::op::Render op;
  op.file_path = path;
  return call_with_segment(host, op, size);
}

}  // namespace image_test
