#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text_scan {

// Substring search for one needle, prepared once, exact or with ASCII letters matching in either
// case. A vector filter keeps the positions where two of the needle's rarer bytes both stand at
// their offsets (64 bytes a round with AVX2, 16 without), and each such candidate is then checked
// whole. Once candidates cost far more checking than the bytes scanned (the filter bytes match
// nearly everywhere, as in a long run of one letter), the rest is searched with memmem, which
// stays linear however the needle repeats.
class LiteralFinder {
 public:
  // With `fold`, the needle's ASCII letters are lowered here and match either case.
  LiteralFinder(std::string_view needle, bool fold);

  // First occurrence at or after `from`, or npos.
  std::size_t find(std::string_view hay, std::size_t from = 0) const;
  // Starts of the leftmost non-overlapping occurrences, at most `cap` of them.
  std::vector<std::size_t> find_all(std::string_view hay, std::size_t cap) const;

  std::size_t size() const { return needle_.size(); }
  // The needle as searched for: lowered when folding.
  const std::string& needle() const { return needle_; }
  // Whether the needle stands at `at` (which has at least size() bytes).
  bool verify_at(const char* at) const;

 private:
  struct Budget;

  std::size_t filter_find(std::string_view hay, std::size_t& i, Budget& budget) const;
  std::size_t scan_avx2(std::string_view hay, std::size_t& i, Budget& budget) const;
  std::size_t scan_sse2(std::string_view hay, std::size_t& i, Budget& budget) const;

  std::string needle_;
  bool fold_;
  bool avx2_;
  std::size_t i1_ = 0, i2_ = 0;  // offsets of the two filter bytes, i1_ <= i2_
  unsigned char b1_ = 0, b2_ = 0;
  // OR-ed into the loaded bytes before the filter compares them: 0x20 where folding and the
  // filter byte is a letter.
  unsigned char or1_ = 0, or2_ = 0;
};

}  // namespace text_scan
