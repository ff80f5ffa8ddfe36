/*
 * Turns a text such as "info,net=debug" into a list of directives and decides from it which
 * messages pass. For a message, the directive with the longest matching target sets the threshold,
 * and the message's level must reach it. The filter text comes from an environment value or,
 * failing that, from the configured level with quieter targets appended.
 */
#include "runtime/log_filter.hpp"

#include <algorithm>

namespace plimbar::runtime {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"error", LogLevel::Error}, {"off", LogLevel::Off},
  };
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Off:
      break;
  }
  return "OFF";
}

// "info,net=debug" gives two directives: an empty target at Info and "net" at Debug. Empty parts,
// as in "info,,", are skipped, but one malformed part rejects the whole text.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    // Moved on before the checks below, because they use continue and the loop would otherwise
    // read the same part forever.
    start = end + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_log_level(part);
      if (!level) return std::nullopt;
      f.directives_.push_back({std::string(), *level});
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_log_level(trim(part.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    if (target.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

// Targets match as plain prefixes. The empty target of a bare level matches everything with length
// 0, so it serves as the default that a named target overrides: with "info,net=debug", "net::io"
// gets Debug and "ui" gets Info. Without a match the answer is Off.
LogLevel LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Longer targets are more specific; among equals the later directive wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::Off;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  // Off is a threshold, not a level for messages; without this check it would pass the comparison
  // below even where logging is off.
  if (level == LogLevel::Off) return false;
  // This comparison and the minimum in most_verbose both need LogLevel to rise from Trace to Off.
  return level >= level_for(target);
}

LogLevel LogFilter::most_verbose() const {
  LogLevel min = LogLevel::Off;
  for (const auto& d : directives_)
    min = std::min(min, d.level);
  return min;
}

std::string configured_filter_text(std::string_view level_text, bool quiet_ui_logs) {
  std::string text(level_text.empty() ? std::string_view("info") : level_text);
  // Appended last, so for an equal target these directives win over the configured text, while a
  // longer target there still overrides them.
  if (quiet_ui_logs) {
    for (auto t : kQuietTargets) {
      text += ',';
      text += t;
      text += "=warn";
    }
  }
  return text;
}

LogFilter choose_log_filter(const std::optional<std::string>& env_value,
                            std::string_view configured_text) {
  // A value that does not parse falls through to the configured text, and that in turn to plain
  // "info", so a typing error does not leave the program without a filter.
  if (env_value) {
    if (auto f = LogFilter::parse(*env_value)) return *f;
  }
  if (auto f = LogFilter::parse(configured_text)) return *f;
  return *LogFilter::parse("info");
}

}  // namespace plimbar::runtime
