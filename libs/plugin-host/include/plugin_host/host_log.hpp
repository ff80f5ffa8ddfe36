#pragma once
// Log events of the plugin host, as records with named fields. The library does not log by
// itself: the application installs a sink that forwards the records to its log.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin_host {

enum class LogLevel { Debug, Warn };

using LogFields = std::vector<std::pair<std::string, std::string>>;

// One event: level, target ("plugin_host", "plugin_host::manifest"), message, fields.
struct HostLogEvent {
  LogLevel level = LogLevel::Warn;
  std::string target;
  std::string message;
  LogFields fields;
};

using HostLogSink = std::function<void(const HostLogEvent&)>;

// Installs the process-wide sink (empty: events are dropped). Thread-safe.
void set_host_log_sink(HostLogSink sink);

// Hands one event to the sink.
void host_log(LogLevel level, std::string_view target, std::string message, LogFields fields = {});

}  // namespace plugin_host
