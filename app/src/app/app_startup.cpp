/*
 * Detects a tracing debugger by loading this process's status text from /proc and scanning it line
 * by line, with the parsing separate from the file read.
 */
#include "app/app_startup.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace plimbar::app {

namespace {
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}
}  // namespace

bool debugger_attached_in(std::string_view status_text) {
  constexpr std::string_view key = "TracerPid:";
  while (!status_text.empty()) {
    const auto end = status_text.find('\n');
    std::string_view line = status_text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would be
    // scanned forever.
    status_text = end == std::string_view::npos ? std::string_view{} : status_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "TracerPid:\t0" leaves "\t0", trimmed to "0", so false; an empty value differs from "0" and
    // gives true.
    if (line.starts_with(key)) return trim(line.substr(key.size())) != "0";
  }
  return false;
}

bool debugger_attached() {
  std::ifstream in("/proc/self/status");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives until the call returns, so the view into it stays valid.
  return debugger_attached_in(text.str());
}

}  // namespace plimbar::app
