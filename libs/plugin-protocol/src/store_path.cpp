/*
 * Holds a path as a list of checked components, so that later steps work on whole names and not on
 * raw text. Text enters through parse or one name at a time through append, and both refuse NUL
 * bytes and "..". The other operations return changed copies or compare components, and the path
 * turns back into text only at the end, with or without a leading slash.
 */
#include "plugin_protocol/store_path.hpp"

#include <algorithm>

namespace plugin_protocol {
namespace {
// Makes a NUL visible as the two characters \0, so an error message is not cut off where it is
// treated as a C string.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}
}  // namespace

bool StorePath::valid_name(std::string_view name) {
  // The explicit length 2 is needed because a view built from the bare literal would stop before
  // the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Empty and "." components are dropped, so "/a//./b/" gives a and b, and "" or "/" gives the root.
// A ".." is refused, not resolved, even where it would stay inside, as in "a/../b".
plimbar::expected<StorePath, std::string> StorePath::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return plimbar::unexpected("path holds a NUL byte: " + shown(text));
  StorePath out;
  std::size_t at = 0;
  // The bound includes size(), where substr still yields an empty part. For "a/" the second round
  // starts at 2, adds nothing and moves at to 3, which ends the loop.
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(at, slash - at);
    if (part == "..")
      return plimbar::unexpected("path climbs out with \"..\": " + std::string(text));
    if (!part.empty() && part != ".") out.parts_.emplace_back(part);
    at = slash + 1;
  }
  return out;
}

// Takes exactly one component: a name with a slash is an error here, where parse would split it.
plimbar::expected<StorePath, std::string> StorePath::append(std::string_view name) const {
  if (!valid_name(name)) return plimbar::unexpected("invalid name: \"" + shown(name) + "\"");
  StorePath out = *this;
  out.parts_.emplace_back(name);
  return out;
}

StorePath StorePath::join(const StorePath& relative) const {
  StorePath out = *this;
  out.parts_.insert(out.parts_.end(), relative.parts_.begin(), relative.parts_.end());
  return out;
}

// The parent of the root is the root itself.
StorePath StorePath::parent() const {
  StorePath out = *this;
  if (!out.parts_.empty()) out.parts_.pop_back();
  return out;
}

// The view points into this object, so it must not outlive the path or a change to it. The root
// has an empty name.
std::string_view StorePath::name() const {
  return parts_.empty() ? std::string_view() : std::string_view(parts_.back());
}

// Compares whole components, so "/ab" is not within "/a", while a path is within itself. The size
// test must come first, as std::equal reads as many parts here as the ancestor has.
bool StorePath::is_within(const StorePath& ancestor) const {
  return ancestor.parts_.size() <= parts_.size() &&
         std::equal(ancestor.parts_.begin(), ancestor.parts_.end(), parts_.begin());
}

std::string StorePath::absolute() const {
  if (parts_.empty()) return "/";
  std::string out;
  for (const auto& p : parts_) {
    out += '/';
    out += p;
  }
  return out;
}

// The root becomes an empty string here, where absolute gives "/".
std::string StorePath::relative() const {
  std::string out;
  for (const auto& p : parts_) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace plugin_protocol
