/*
 * Splits '/'-separated text into components, from which equality, parent and last name are worked
 * out; only the join does without them. The components are views into the argument, so that text
 * must outlive them. A ".." is kept as an ordinary component and not resolved against the one
 * before it.
 */
#include "panel/panel_path.hpp"

namespace plimbar::panel {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  const bool abs_a = a.starts_with('/');
  const bool abs_b = b.starts_with('/');
  return abs_a == abs_b && path_components(a) == path_components(b);
}

std::optional<std::string> path_parent(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const bool absolute = path.starts_with('/');
  // A lone relative name has nothing above it, while "/a" still gives "/" and "/a//b/" gives "/a".
  if (parts.size() == 1 && !absolute) return std::nullopt;
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> path_file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::string path_join(std::string_view base, std::string_view name) {
  if (name.starts_with('/') || base.empty()) return std::string(name);
  std::string out(base);
  // Added only when missing, so "/" and "a" give "/a".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace plimbar::panel
