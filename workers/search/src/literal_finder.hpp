#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plimbar::search {

// Substring search for one needle, prepared once. Candidates are found 32 bytes at a time (16
// without AVX2) by comparing two of the needle's rarer bytes at their offsets, then verified
// whole. With `fold`, ASCII letters match in either case (the needle must then be lower-case).
class LiteralFinder {
 public:
  LiteralFinder(std::string needle, bool fold);

  // First occurrence at or after `from`, or npos.
  std::size_t find(std::string_view hay, std::size_t from) const;
  std::size_t size() const { return needle_.size(); }
  const std::string& needle() const { return needle_; }
  // Whether the needle stands at `at` (which has at least size() bytes).
  bool verify_at(const char* at) const { return verify(at); }

 private:
  bool verify(const char* at) const;

  std::string needle_;
  bool fold_;
  std::size_t i1_ = 0;
  std::size_t i2_ = 0;
};

}  // namespace plimbar::search
