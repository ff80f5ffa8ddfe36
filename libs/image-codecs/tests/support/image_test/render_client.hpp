#pragma once
// Drives a preview plugin the way the viewer does, through the test host's render exchange (a
// fresh output segment per request), and looks at the reply.
#include <stdexcept>
#include <string>
#include <vector>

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

// Sends a Render, RenderLevel or RenderRegion with a fresh segment of `size` bytes.
inline RenderReply call_with_segment(plugin_testhost::TestHost& host, plugin_protocol::Op op,
                                     std::uint64_t size = SEGMENT_SIZE) {
  auto r = host.render(std::move(op), size);
  if (!r) throw std::runtime_error("render: " + r.error());
  return {std::move(r->reply), std::move(r->bytes)};
}

inline RenderReply render_file(plugin_testhost::TestHost& host, const std::string& path,
                               std::uint64_t size = SEGMENT_SIZE) {
  plugin_protocol::op::Render op;
  op.file_path = path;
  return call_with_segment(host, op, size);
}

}  // namespace image_test
