/*
 * Turns log calls from several sources into single text lines and writes them to standard error,
 * the daily file and an optional extra sink. Direct calls, toolkit messages, the plugin host's
 * records and spdlog's default logger all end in log_with_fields, which loads the current
 * Pipeline, asks its filter and hands one finished line to its logger. The Pipeline is built
 * completely before it is published through an atomic shared pointer, so logging threads need no
 * install lock. Installing and releasing do take that lock, and they shut down the file of the
 * pipeline they displace. With no pipeline published, events are dropped.
 */
#include "runtime/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <plimbar/utf8.hpp>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "plugin_host/host_log.hpp"
#include "runtime/dirs.hpp"

namespace plimbar::runtime {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

// The level as "ERROR", "WARN", "INFO", "DEBUG" or "TRACE", padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Names are padded on the left so that the text after them lines up. Critical has no name of its
  // own and falls to the default, "ERROR".
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Time stamp in UTC (RFC 3339 with microseconds), level, then "target: message fields".
std::unique_ptr<spdlog::formatter> make_formatter(bool color) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which compiles the pattern and looks up custom
  // flags as it goes.
  f->add_flag<LevelFlag>('*');
  // %^ and %$ enclose the coloured range, here just the level; the plain variant leaves them out.
  f->set_pattern(color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  return f;
}

// Hands formatted lines to the file writer's queue.
class FileQueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileQueueSink(std::shared_ptr<DailyLogFile> file) : file_(std::move(file)) {}

 protected:
  // base_sink holds its mutex during this call, which also guards formatter_. The line is copied
  // into a string because the queue outlives buf.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_->push(std::string(buf.data(), buf.size()));
  }
  // Empty on purpose: the logger flushes after every record, and waiting for the file here would
  // slow each log call. The queue is drained by the file's shutdown.
  void flush_() override {}

 private:
  std::shared_ptr<DailyLogFile> file_;
};

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::Trace;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::info:
      return LogLevel::Info;
    case spdlog::level::warn:
      return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return LogLevel::Error;
    default:
      return LogLevel::Off;
  }
}

// Receives what code logs through spdlog's own default logger and hands it to the pipeline, so
// that the same filter and outputs apply. A message that begins with "[target] " names its
// target; any other is logged under "plimbar".
class FacadeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // Needs no lock, as the sink keeps no state. log_event writes to the pipeline's own logger, not
  // to the default one, so the call does not come back here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const LogLevel level = from_spdlog(msg.level);
    if (level == LogLevel::Off) return;
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string_view target = "plimbar";
    if (text.starts_with('[')) {
      const auto close = text.find("] ");
      // "[net] up" has close = 4, giving target "net" and text "up". An empty name, or one with a
      // space or bracket such as "[a b] x", is not a target: the whole text is then kept under
      // "plimbar".
      if (close != std::string_view::npos && close > 1 &&
          text.substr(1, close - 1).find_first_of(" []") == std::string_view::npos) {
        target = text.substr(1, close - 1);
        text.remove_prefix(close + 2);
      }
    }
    log_event(level, target, text);
  }
  void flush_() override {}
};

// Not modified once published. A thread that has loaded the pointer keeps the filter, logger and
// file alive until its call ends, even if the pipeline is replaced meanwhile.
struct Pipeline {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<DailyLogFile> file;
};

// Serialises installing and releasing; code that only logs never takes it.
std::mutex g_install_mutex;
std::atomic<std::shared_ptr<Pipeline>> g_pipeline;
// Set by init_logging and never cleared, so releasing the guard does not permit a second
// init_logging.
std::atomic<bool> g_initialised{false};

// Appends a field value with its control characters written as escapes (\n, \r, \t, \u001b,
// \u0085), so that a name or a server's text can neither end the record early nor forge
// another one, nor send codes to a terminal.
void append_escaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(value[i + 1]) < 0xA0) {
      const auto c1 = static_cast<unsigned char>(value[++i]);  // U+0080 to U+009F
      out += "\\u00";
      out += hex[c1 >> 4];
      out += hex[c1 & 15];
      continue;
    }
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
}

// A template because callers bring different field containers; each element only has to unpack
// into a name and a value. Target "net", message "retry" and field n=3 give "net: retry n=3".
template <class Fields>
void log_with_fields(LogLevel level, std::string_view target, std::string_view message,
                     const Fields& fields) {
  // Loaded once, so that the filter and the logger come from the same pipeline. Filtering comes
  // before any text is built, which keeps rejected events cheap.
  auto p = g_pipeline.load();
  if (!p || !p->filter.enabled(level, target)) return;
  std::string text;
  text.reserve(target.size() + message.size() + 16);
  text.append(target);
  text += ": ";
  text.append(message);
  for (const auto& [name, value] : fields) {
    text += ' ';
    text.append(name);
    text += '=';
    append_escaped(text, value);
  }
  // Passed as a string view, not as a format string, so braces in the text are printed literally.
  p->logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

// The plugin host library's records, through the same filter and outputs.
void forward_host_event(const plugin_host::HostLogEvent& e) {
  // Every host level other than Debug is logged as Warn.
  const LogLevel level = e.level == plugin_host::LogLevel::Debug ? LogLevel::Debug : LogLevel::Warn;
  log_with_fields(level, e.target, e.message, e.fields);
}

}  // namespace

LogSettings log_settings_from_environment(std::string_view level_text, bool quiet_ui_logs) {
  LogSettings s;
  s.level_text = std::string(level_text);
  s.quiet_ui_logs = quiet_ui_logs;
  if (const char* env = std::getenv(kLogFilterEnv)) {
    // A value that is not UTF-8 counts as unset.
    if (plimbar::is_valid_utf8(env)) s.env_filter = std::string(env);
  }
  // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
  const char* no_color = std::getenv("NO_COLOR");
  s.color = no_color == nullptr || *no_color == '\0';
  s.logs_dir = logs_dir();
  return s;
}

LoggingGuard install_logging(LogSettings settings) {
  auto p = std::make_shared<Pipeline>();
  p->filter = choose_log_filter(
      settings.env_filter, configured_filter_text(settings.level_text, settings.quiet_ui_logs));
  std::vector<spdlog::sink_ptr> sinks;
  if (settings.console) {
    // Colour follows the setting alone; neither mode checks whether standard error is a terminal.
    auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        settings.color ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(make_formatter(settings.color));
    sinks.push_back(console);
  }
  if (settings.logs_dir) {
    // A folder that cannot be created or a file that does not open only costs the file output:
    // p->file stays null and the other sinks still work.
    std::error_code ec;
    std::filesystem::create_directories(*settings.logs_dir, ec);
    if (!ec) {
      LogClock clock =
          settings.clock ? settings.clock : [] { return std::chrono::system_clock::now(); };
      auto file = std::make_shared<DailyLogFile>(*settings.logs_dir, std::move(clock));
      if (file->ok()) {
        auto sink = std::make_shared<FileQueueSink>(file);
        sink->set_formatter(make_formatter(false));
        sinks.push_back(sink);
        p->file = std::move(file);
      }
    }
  }
  if (settings.extra_sink) {
    // Replaces whatever formatter the caller had set on this sink.
    settings.extra_sink->set_formatter(make_formatter(false));
    sinks.push_back(settings.extra_sink);
  }
  p->logger = std::make_shared<spdlog::logger>("plimbar", sinks.begin(), sinks.end());
  // spdlog's own default level is info, which would drop debug and trace records that the filter
  // had let through.
  p->logger->set_level(spdlog::level::trace);  // the filter above decides
  p->logger->flush_on(spdlog::level::trace);

  std::lock_guard lock(g_install_mutex);
  // Published before the facade and the host sink are connected, so their first records already
  // find the new pipeline. The old file is shut down only after the swap, when new events no
  // longer go to it.
  auto old = g_pipeline.exchange(std::move(p));
  auto facade = std::make_shared<spdlog::logger>("plimbar-facade", std::make_shared<FacadeSink>());
  facade->set_level(spdlog::level::trace);  // the pipeline's filter decides
  spdlog::set_default_logger(std::move(facade));
  plugin_host::set_host_log_sink(forward_host_event);
  if (old && old->file) old->file->shutdown(std::chrono::seconds(2));
  LoggingGuard guard;
  guard.active_ = true;
  return guard;
}

LoggingGuard init_logging(std::string_view level_text, bool quiet_ui_logs) {
  // exchange tests and sets in one step, so two threads cannot both get past it. install_logging
  // itself has no such limit.
  if (g_initialised.exchange(true)) std::abort();  // installed twice: a programming error
  return install_logging(log_settings_from_environment(level_text, quiet_ui_logs));
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would uninstall the pipeline.
  if (this != &other) {
    release();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

LoggingGuard::~LoggingGuard() {
  release();
}

// Clearing active_ first makes a repeated call harmless. The host sink is detached before the
// pipeline goes. The facade stays as spdlog's default logger, and its records are then dropped for
// want of a pipeline.
void LoggingGuard::release() {
  if (!active_) return;
  active_ = false;
  std::lock_guard lock(g_install_mutex);
  plugin_host::set_host_log_sink({});
  auto old = g_pipeline.exchange(nullptr);
  if (!old) return;
  old->logger->flush();
  if (old->file) old->file->shutdown(std::chrono::seconds(2));
}

bool LoggingGuard::has_file() const {
  auto p = g_pipeline.load();
  return active_ && p && p->file;
}

// The same test that log_with_fields makes, for callers that want to skip preparing costly fields;
// false when nothing is installed.
bool log_enabled(LogLevel level, std::string_view target) {
  auto p = g_pipeline.load();
  return p && p->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  log_with_fields(level, target, message, fields);
}

// Fatal is only logged, as Error; ending the process is left to the caller.
void log_toolkit_message(ToolkitMessage kind, std::string_view category, std::string_view text) {
  LogLevel level = LogLevel::Error;
  switch (kind) {
    case ToolkitMessage::Debug:
      level = LogLevel::Debug;
      break;
    case ToolkitMessage::Info:
      level = LogLevel::Info;
      break;
    case ToolkitMessage::Warning:
      level = LogLevel::Warn;
      break;
    case ToolkitMessage::Critical:
    case ToolkitMessage::Fatal:
      level = LogLevel::Error;
      break;
  }
  const std::string_view target = category.empty() || category == "default" ? "qt" : category;
  log_event(level, target, text);
}

// Unlike release(), leaves the pipeline installed and takes no lock, so it cannot get stuck behind
// an install or release in progress.
void flush_logging_before_exit() {
  auto p = g_pipeline.load();
  if (!p) return;
  p->logger->flush();
  if (p->file) p->file->shutdown(std::chrono::seconds(2));
}

}  // namespace plimbar::runtime
