#pragma once
// Name masks: glob patterns separated by ";". `?` is one character, `*` any run of characters
// (including "/"), `[...]` a class with ranges, negated by a leading "!" or "^", `{a,b}`
// alternatives, `\` makes the next character literal. A leading dot is not special. A name
// matches when any pattern matches the whole name.
#include <memory>
#include <optional>
#include <string_view>

namespace text_scan {

struct GlobOptions {
  // How bytes that are not well-formed UTF-8, in the mask and in names, count as characters:
  // each byte as one U+FFFD, or each maximal ill-formed subpart as one U+FFFD.
  enum class IllFormed { PerSubpart, PerByte };

  // Letters compare without regard to case: names are lower-cased in full, pattern letters by
  // their simple mapping, and a class holds a character when it holds it or its upper case.
  bool case_insensitive = false;
  IllFormed ill_formed = IllFormed::PerSubpart;
};

class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  // Builds the set from a `;`-separated list; pieces are trimmed of Unicode white space and
  // empty ones skipped. None when no piece remains or a piece is not a valid glob (unclosed
  // class or alternatives, reversed range, trailing `\`, too many alternatives).
  static std::optional<GlobSet> from_mask_text(std::string_view text, GlobOptions options = {});

  // `name` is UTF-8 text; ill-formed bytes count as the options say.
  bool matches(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace text_scan
