#pragma once
// Text operations on the '/'-separated paths that address members inside a plugin's store.
// Nothing here touches a file system; backslash and NUL are ordinary characters.
#include <string>
#include <string_view>

namespace plugin_protocol::vfs_path {

// Canonical form: leading "/", no empty, "." or ".." components, no trailing "/".
// ".." never climbs above the root.
std::string normalize(std::string_view path);
// Leading and trailing '/' removed and one "/" put in front; interior text kept as is.
std::string absolute(std::string_view path);
// Text before the last '/', or "/" when there is none or it is the first character.
std::string parent(std::string_view path);
// Text after the last '/', or the whole text when it has none.
std::string file_name(std::string_view path);
// `name` below `folder`: "/" + name for the root "/", else folder + "/" + name.
std::string child(std::string_view folder, std::string_view name);

}  // namespace plugin_protocol::vfs_path
