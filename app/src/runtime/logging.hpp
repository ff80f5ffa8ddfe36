#pragma once
// The process-wide log pipeline: structured events (level, target, message, named fields)
// filtered once, then written to standard error and to the daily log file.
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/log_file.hpp"
#include "runtime/log_filter.hpp"

namespace spdlog::sinks {
class sink;
}

namespace plimbar::runtime {

// The environment variable whose value replaces the configured filter.
inline constexpr const char* kLogFilterEnv = "PLIMBAR_LOG";

struct LogField {
  std::string_view name;
  std::string value;
};

struct LogSettings {
  std::string level_text = "info";                // `log_level`
  bool quiet_ui_logs = true;                      // `quiet_ui_logs`
  std::optional<std::string> env_filter;          // the value of PLIMBAR_LOG when set
  bool console = true;                            // write to standard error
  bool color = true;                              // ANSI colours on the console
  std::optional<std::filesystem::path> logs_dir;  // no file output without one
  LogClock clock;                                 // picks the file's day; the system clock if empty
  std::shared_ptr<spdlog::sinks::sink> extra_sink;  // one more output (tests attach one)
};

// Settings for a level and quiet flag with the environment of this process: PLIMBAR_LOG,
// NO_COLOR and the logs folder under the product's data folder.
LogSettings log_settings_from_environment(std::string_view level_text, bool quiet_ui_logs);

// Keeps the pipeline; releasing it writes out what is queued (bounded wait) and uninstalls it.
class LoggingGuard {
 public:
  LoggingGuard() = default;
  LoggingGuard(LoggingGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  LoggingGuard& operator=(LoggingGuard&& other) noexcept;
  ~LoggingGuard();
  // True when the day's log file is being written.
  bool has_file() const;

 private:
  friend LoggingGuard install_logging(LogSettings settings);
  void release();
  bool active_ = false;
};

// Installs the pipeline for the process (once, early at start-up).
[[nodiscard]] LoggingGuard init_logging(std::string_view level_text, bool quiet_ui_logs);
// Installs a pipeline built from explicit settings, replacing any installed one. Code that logs
// through spdlog's default logger ("[target] message") reaches the same pipeline.
[[nodiscard]] LoggingGuard install_logging(LogSettings settings);

bool log_enabled(LogLevel level, std::string_view target);
// Does nothing before a pipeline is installed.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
// The kinds of message the GUI toolkit's own logging emits.
enum class ToolkitMessage { Debug, Info, Warning, Critical, Fatal };

// Forwards one message of the GUI toolkit into the pipeline, with its logging category as the
// target (the toolkit's unnamed "default" category becomes "qt"), so the same filter applies.
// The toolkit's message handler, installed with the window, calls this for every message.
void log_toolkit_message(ToolkitMessage kind, std::string_view category, std::string_view text);

// Writes out what is queued for the file (bounded wait) when the process is about to end.
void flush_logging_before_exit();

inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Debug, target, message, fields);
}

}  // namespace plimbar::runtime
