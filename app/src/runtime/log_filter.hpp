#pragma once
// The log filter: comma-separated directives, each a bare level (the default) or
// `<target>=<level>` for every target that begins with `<target>`; the longest match wins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::runtime {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::optional<LogLevel> parse_log_level(std::string_view text);
std::string_view log_level_name(LogLevel level);  // "TRACE" ... "ERROR", "OFF"

// The GUI toolkit's own logging categories that `quiet_ui_logs` holds at warn.
inline constexpr std::string_view kQuietTargets[] = {
    "qt.qpa",    "qt.rhi", "qt.widgets",       "qt.core",   "qt.opengl",
    "qt.vulkan", "qt.gui", "qt.waylandclient", "qt.shader",
};

class LogFilter {
 public:
  // Strict: one directive that does not parse rejects the whole text. Empty text gives a
  // filter without directives, which lets nothing through.
  static std::optional<LogFilter> parse(std::string_view text);

  bool enabled(LogLevel level, std::string_view target) const;
  // The level that applies to a target (Off when no directive matches).
  LogLevel level_for(std::string_view target) const;
  // The least severe level any directive lets through (for a fast pre-check).
  LogLevel most_verbose() const;

  struct Directive {
    std::string target;  // empty for the default
    LogLevel level;
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The configured filter text: the level (or "info" when empty), then the quiet directives.
std::string configured_filter_text(std::string_view level_text, bool quiet_ui_logs);

// The environment variable (when set and valid) wins; else the configured text; else "info".
LogFilter choose_log_filter(const std::optional<std::string>& env_value,
                            std::string_view configured_text);

}  // namespace plimbar::runtime
