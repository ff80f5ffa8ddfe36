/*
 * Runs a command line through run_child and folds its output, failure status and truncation into
 * one text; separately, quotes strings as single shell words. A failing exit is reported inside
 * that text, so the caller gets something to show or nothing at all. Notes come after the output,
 * each on its own line.
 */
#include "util/shell_command.hpp"

#include <fmt/format.h>

#include <plimbar/utf8.hpp>

#include "util/child_process.hpp"

namespace plimbar::util {

namespace {

// Empty text gets no newline, so a note without output before it does not follow a blank line.
void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

bool plain_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '+':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> run_shell_command(const std::string& line, const std::string& folder,
                                             std::size_t cap) {
  ChildOptions options;
  options.cwd = folder;
  options.max_output = cap;
  auto result = run_child("/bin/sh", {"-c", line}, options);
  if (!result) return "failed to run: " + result.error();
  std::string text = plimbar::utf8_lossy(result->out) + plimbar::utf8_lossy(result->err);
  if (!result->success()) {
    end_line(text);
    text += "(exit " + exit_status_text(result->wait_status) + ")";
  }
  if (result->dropped > 0) {
    // Without a bound a command such as `yes` would grow the program until the system
    // stopped it; what is left out is said, never silently lost.
    end_line(text);
    text += fmt::format("(output cut after {} bytes; {} more bytes were dropped)", cap,
                        result->dropped);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text)
    plain = plain && plain_shell_char(c);
  if (plain) return std::string(text);
  // Inside single quotes only the quote itself is special, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace plimbar::util
