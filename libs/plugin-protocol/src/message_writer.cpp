/*
 * Writes a progress message tagged with the sink's request id to its descriptor, ignoring a failed
 * write.
 */
#include "plugin_protocol/message_writer.hpp"

#include <string>

#include "plugin_protocol/wire.hpp"

namespace plugin_protocol {

void send_progress(const ProgressSink& sink, std::uint64_t done, std::string_view message) {
  (void)write_message(sink.fd, Progress{sink.request_id, done, std::string(message)});
}

}  // namespace plugin_protocol
