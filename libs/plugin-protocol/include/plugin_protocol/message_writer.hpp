#pragma once
// How a plugin reports progress on the request it is serving.
#include <cstdint>
#include <string_view>

namespace plugin_protocol {

// The connection and the id of the request in progress.
struct ProgressSink {
  int fd = -1;
  std::uint64_t request_id = 0;
};

// Writes one Progress message; a failed write is dropped (the Response that follows
// meets the same broken connection and ends the serve loop).
void send_progress(const ProgressSink& sink, std::uint64_t done, std::string_view message);

}  // namespace plugin_protocol
