/*
 * Compiles mask text into a glob set and matches names against it.
 */
#include "panel/mask.hpp"

#include "text_scan/glob.hpp"

namespace plimbar::panel {

std::optional<Mask> Mask::compile(std::string_view text, bool case_insensitive) {
  const text_scan::GlobOptions options{case_insensitive,
                                       text_scan::GlobOptions::IllFormed::PerByte};
  auto globs = text_scan::GlobSet::from_mask_text(text, options);
  if (!globs) return std::nullopt;
  // Copies of a Mask share this one constant set, so copying does not compile the patterns again.
  return Mask(std::make_shared<const text_scan::GlobSet>(std::move(*globs)));
}

bool Mask::matches(std::string_view name) const {
  return globs_->matches(name);
}

}  // namespace plimbar::panel
