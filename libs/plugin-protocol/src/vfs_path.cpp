/*
 * Works on slash-separated paths purely as text, without asking a file system, so symbolic links
 * play no part. Only normalize resolves "." and ".." and merges repeated slashes; the other
 * functions cut or join at slashes and take the remaining text as it is. Callers that need a clean
 * path should therefore normalize first.
 */
#include "plugin_protocol/vfs_path.hpp"

#include <vector>

namespace plugin_protocol::vfs_path {

// Keeps a stack of components and lets ".." pop one: "/a/./b/../c" becomes "/a/c". At the root
// ".." has nothing to pop and is ignored, so the result never climbs above "/".
std::string normalize(std::string_view path) {
  std::vector<std::string_view> stack;
  // Total length of the stacked names, kept in step with each push and pop. With one slash per
  // name it gives the exact result size: a and c need 2 + 2 = 4 bytes.
  std::size_t kept = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(start, slash - start);
    if (comp.empty() || comp == ".") {
      // skipped
    } else if (comp == "..") {
      if (!stack.empty()) {
        kept -= stack.back().size();
        stack.pop_back();
      }
    } else {
      stack.push_back(comp);
      kept += comp.size();
    }
    start = slash + 1;
  }
  if (stack.empty()) return "/";
  std::string out;
  out.reserve(kept + stack.size());
  for (auto c : stack) {
    out += '/';
    out += c;
  }
  return out;
}

// Trims slashes at both ends only: "a//b/" becomes "/a//b", with the inner pair left alone.
std::string absolute(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return "/";
  const auto last = path.find_last_not_of('/');
  std::string out = "/";
  out += path.substr(first, last - first + 1);
  return out;
}

// "/a/b" gives "/a", while "/a", "a" and "/" all give "/". A trailing slash counts as a cut, so
// "/a/" gives "/a".
std::string parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Text after the last slash, so a path ending in a slash has an empty name.
std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string child(std::string_view folder, std::string_view name) {
  // The root already ends in a slash; without this case its children would start with "//".
  std::string out(folder == "/" ? std::string_view() : folder);
  out += '/';
  out += name;
  return out;
}

}  // namespace plugin_protocol::vfs_path
