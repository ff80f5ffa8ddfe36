#pragma once
// Splits a command line into words as a POSIX shell splits a simple command, without any
// expansion: blanks separate words, '#' at the start of a word comments out the rest of the
// line, single quotes are literal, double quotes honour \$ \` \" \\ and \<newline>, a backslash
// outside quotes takes the next character literally.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::editor {

// The words, or nothing for an unterminated quote (or a backslash ending a double-quoted part).
std::optional<std::vector<std::string>> split_command_words(std::string_view line);

}  // namespace plimbar::editor
