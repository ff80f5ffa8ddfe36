#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace text_scan {

// One text hit: zero-based line, start and end column in characters (end exclusive).
struct TextMatch {
  std::uint64_t line = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TextMatch&, const TextMatch&) = default;
};

// One byte hit: start and end offset (end exclusive).
struct HexMatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const HexMatch&, const HexMatch&) = default;
};

// Hit lists stop at this many entries, so a query that matches everywhere in a huge file costs
// bounded memory; a list of exactly this length may have been cut short.
inline constexpr std::size_t MATCH_CAP = 100'000;

// Leftmost, non-overlapping occurrences of `query` in `bytes` as line/column hits, at most
// MATCH_CAP. A query that is empty or holds a line feed finds nothing; a hit never spans two
// lines.
std::vector<TextMatch> find_matches(std::string_view bytes, std::string_view query,
                                    bool case_sensitive, bool unicode);

// Leftmost, non-overlapping occurrences of `pattern` in `bytes`, at most MATCH_CAP.
std::vector<HexMatch> find_bytes(std::string_view bytes, std::span<const std::uint8_t> pattern);

}  // namespace text_scan
