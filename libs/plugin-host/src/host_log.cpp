// The process-wide sink of plugin-host log events.
#include "plugin_host/host_log.hpp"

#include <memory>
#include <mutex>

namespace plugin_host {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const HostLogSink> current_sink;

}  // namespace

// An empty `sink` turns logging off. A call already running keeps the sink it copied.
void set_host_log_sink(HostLogSink sink) {
  auto next = sink ? std::make_shared<const HostLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void host_log(LogLevel level, std::string_view target, std::string message, LogFields fields) {
  // The lock covers only the copy of the pointer: the sink runs unlocked, so it may log or replace
  // itself without deadlock.
  std::shared_ptr<const HostLogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink)
    (*sink)(HostLogEvent{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace plugin_host
