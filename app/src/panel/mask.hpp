#pragma once
// Name masks of the display filter and of mask marking: glob patterns separated by ";".
// `*` any run of characters (including "/"), `?` one character, `[...]` a class with ranges,
// negated by a leading "!" (or "^"), `{a,b}` alternatives, `\` makes the next character
// literal. A name matches when any pattern matches the whole name; a byte that is not
// well-formed UTF-8 counts as one character, as it does everywhere in the panel.
#include <memory>
#include <optional>
#include <string_view>

namespace text_scan {
class GlobSet;
}

namespace plimbar::panel {

class Mask {
 public:
  // None when no pattern is left after trimming or a pattern does not compile.
  static std::optional<Mask> compile(std::string_view text, bool case_insensitive);
  bool matches(std::string_view name) const;

 private:
  explicit Mask(std::shared_ptr<const text_scan::GlobSet> globs) : globs_(std::move(globs)) {}
  std::shared_ptr<const text_scan::GlobSet> globs_;
};

}  // namespace plimbar::panel
