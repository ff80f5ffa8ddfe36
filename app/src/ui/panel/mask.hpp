#pragma once
// Name masks of the display filter and of mask marking: glob patterns separated by ";".
// `*` any run of characters (including "/"), `?` one character, `[...]` a class with ranges,
// negated by a leading "!" (or "^"), `{a,b}` alternatives, `\` makes the next character
// literal. A name matches when any pattern matches the whole name.
#include <memory>
#include <optional>
#include <string_view>

namespace plimbar::panel {

class Mask {
 public:
  // None when no pattern is left after trimming or a pattern does not compile.
  static std::optional<Mask> compile(std::string_view text, bool case_insensitive);
  bool matches(std::string_view name) const;

 private:
  struct Impl;
  explicit Mask(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace plimbar::panel
