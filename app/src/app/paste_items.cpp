/*
 * Turns dropped items and clipboard text into lists of existing paths, and those into source and
 * destination pairs for a copy. Existence is checked through symbolic links for sources, but on
 * the link itself when a free name is looked for.
 */
#include "app/paste_items.hpp"
#include "plimbar/utf8.hpp"

#include <sys/stat.h>

#include "panel/panel_path.hpp"
#include "util/child_process.hpp"

namespace plimbar::app {

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for the negative char
// values that UTF-8 bytes can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Follows symbolic links: a link to a missing file names nothing to copy.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether anything, a dangling link included, is called `path`. A failure other than "not
// there" (a folder that cannot be searched) ends the search for a free name: the copy then
// reports that failure itself.
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> first_existing_path(std::string_view& rest) {
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The line is taken off before it is checked, so the caller's next call resumes behind it.
    // Without a line feed `end` is npos, and `end + 1` would wrap to 0 and read the same line
    // forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = trimmed(line);
    if (line.empty() || line.front() != '/') continue;
    std::string path(line);
    if (exists(path)) return path;
  }
  return std::nullopt;
}

// `text` is a view passed by value, so this copy serves as the cursor that each call moves on.
std::vector<std::string> existing_paths_in(std::string_view text) {
  std::vector<std::string> out;
  while (auto path = first_existing_path(text))
    out.push_back(std::move(*path));
  return out;
}

std::vector<std::string> existing_dropped_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (!item.empty() && plimbar::is_valid_utf8(item) && exists(item)) out.push_back(item);
  return out;
}

std::string copy_name(std::string_view folder, std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  // Only the last dot counts: "a.tar.gz" becomes "a.tar Copy.gz". The optional keeps "a." (empty
  // extension, "a Copy.") apart from "a" (none, "a Copy").
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && !name.starts_with('.')) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  const std::string base = std::string(stem) + " " + std::string(suffix);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + " " + std::to_string(n);
    if (extension) candidate += "." + std::string(*extension);
    if (!taken(panel::path_join(folder, candidate))) return candidate;
  }
}

std::vector<std::pair<std::string, std::string>> paste_items(
    const std::vector<std::string>& sources, std::string_view folder, std::string_view suffix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& source : sources) {
    const auto name = panel::path_file_name(source);
    if (!name || name->empty()) continue;
    std::string destination = panel::path_join(folder, *name);
    // Only a paste onto the source itself gets a new name; another file already at the destination
    // does not change the name here.
    if (panel::same_path(destination, source))
      destination = panel::path_join(folder, copy_name(folder, *name, suffix));
    out.emplace_back(source, std::move(destination));
  }
  return out;
}

}  // namespace plimbar::app
