#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::search {

// A set of file-name globs; a name matches when any glob matches it whole.
// Syntax: `?` one character, `*` any run, `[...]` a class with ranges and `!` or `^` for
// negation, `{a,b}` alternatives, `\` escapes the next character. Matching is case-sensitive,
// `/` is an ordinary character and a leading dot is not special.
class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  // Builds the set from a `;`-separated list; pieces are trimmed of white space and empty ones
  // skipped. None when no piece remains or a piece is not a valid glob.
  static std::optional<GlobSet> from_mask_text(std::string_view text);

  // `name` is UTF-8 text (ill-formed bytes already replaced by U+FFFD).
  bool matches(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a file name as the filters see it: ill-formed UTF-8 replaced by U+FFFD.
std::string lossy_name(std::string_view raw);

}  // namespace plimbar::search
