#pragma once
// A path inside a store (an archive, a server, a plugin's tree): a list of names, none of
// which is empty, ".", ".." or holds '/' or NUL, so a path never climbs out of the store.
// Text becomes a StorePath only at the boundary (a request, an archive header, a listing),
// through parse(); everything inside works on components.
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>

namespace plugin_protocol {

class StorePath {
 public:
  // The root of the store.
  StorePath() = default;
  static StorePath root() { return {}; }

  // Reads "/a/b", "a/b/", "./a//b": empty and "." components are dropped; a ".." component
  // or a NUL byte is refused with a description of the fault.
  static plimbar::expected<StorePath, std::string> parse(std::string_view text);
  // Whether `name` may be one component: not "", ".", "..", no '/' and no NUL.
  static bool valid_name(std::string_view name);

  // This path with `name` below it; refuses what valid_name refuses.
  plimbar::expected<StorePath, std::string> append(std::string_view name) const;
  // This path with every component of `relative` below it.
  StorePath join(const StorePath& relative) const;
  // The folder holding this path; the root's parent is the root.
  StorePath parent() const;
  // The last component; empty for the root.
  std::string_view name() const;

  bool is_root() const { return parts_.empty(); }
  std::size_t depth() const { return parts_.size(); }
  const std::vector<std::string>& components() const { return parts_; }
  // True when this path is `ancestor` or lies below it.
  bool is_within(const StorePath& ancestor) const;

  // "/a/b", or "/" for the root.
  std::string absolute() const;
  // "a/b", or "" for the root (archive member names).
  std::string relative() const;

  bool operator==(const StorePath&) const = default;
  auto operator<=>(const StorePath&) const = default;

 private:
  std::vector<std::string> parts_;
};

}  // namespace plugin_protocol
