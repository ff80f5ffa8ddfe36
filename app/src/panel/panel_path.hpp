#pragma once
// Paths of a panel as text: local paths and paths inside a store, '/'-separated. Components
// ignore repeated separators, a trailing '/' and "." parts, the way the path editor's text
// is read back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::panel {

std::vector<std::string_view> path_components(std::string_view path);
// Equal component by component (and both absolute or both relative).
bool same_path(std::string_view a, std::string_view b);
// The path without its last component; none for the root, the empty path and a lone name.
std::optional<std::string> path_parent(std::string_view path);
// The last component; none for the root, the empty path and a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);
// `base` followed by `name`; an absolute `name` replaces `base`.
std::string path_join(std::string_view base, std::string_view name);

}  // namespace plimbar::panel
