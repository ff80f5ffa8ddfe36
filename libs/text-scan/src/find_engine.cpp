#include "text_scan/find_engine.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "plimbar/utf8.hpp"
#include "text_scan/line_feeds.hpp"
#include "text_scan/literal_finder.hpp"

namespace text_scan {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Leftmost non-overlapping occurrences of `needle` in `hay`, at most MATCH_CAP; with `fold`,
// ASCII letters match in either case.
std::vector<Range> literal_ranges(std::string_view hay, std::string_view needle, bool fold) {
  std::vector<Range> out;
  if (needle.empty() || needle.size() > hay.size()) return out;
  const std::vector<std::size_t> starts = LiteralFinder(needle, fold).find_all(hay, MATCH_CAP);
  out.reserve(starts.size());
  for (const std::size_t s : starts)
    out.emplace_back(s, s + needle.size());
  return out;
}

// 2 MiB for the compiled expression: RE2 gives two thirds of max_mem to the program and the
// rest to its automaton cache, so this is the smallest budget that keeps the program limit.
constexpr std::int64_t UNICODE_RE_MAX_MEM = 3 * 1024 * 1024;

std::vector<Range> unicode_ranges(std::string_view hay, std::string_view query) {
  static constexpr std::string_view META = "#$&()*+-.?[\\]^{|}~";
  std::string pattern;
  pattern.reserve(query.size() * 2);
  for (const char c : query) {
    if (META.find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  opts.set_max_mem(UNICODE_RE_MAX_MEM);
  const RE2 re(pattern, opts);
  std::vector<Range> out;
  if (!re.ok()) return out;
  const re2::StringPiece text(hay.data(), hay.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (out.size() < MATCH_CAP && pos < hay.size() &&
         re.Match(text, pos, hay.size(), RE2::UNANCHORED, &m, 1)) {
    const auto s = static_cast<std::size_t>(m.data() - hay.data());
    const std::size_t e = s + m.size();
    if (e == s) break;  // the query is never empty, so neither is a match
    out.emplace_back(s, e);
    pos = e;
  }
  return out;
}

}  // namespace

std::vector<TextMatch> find_matches(std::string_view bytes, std::string_view query,
                                    bool case_sensitive, bool unicode) {
  std::vector<TextMatch> out;
  if (query.empty() || query.find('\n') != std::string_view::npos) return out;
  std::vector<Range> ranges;
  if (case_sensitive) {
    ranges = literal_ranges(bytes, query, false);
  } else if (unicode) {
    ranges = unicode_ranges(bytes, query);
  } else {
    ranges = literal_ranges(bytes, query, true);
  }
  // One forward pass: line and column at `pos` are carried from hit to hit. Line feeds are
  // counted with vector compares and characters only from the last line start to the hit, so
  // the pass runs at memory speed instead of decoding every byte of the buffer.
  std::size_t pos = 0;
  std::uint64_t line = 0;
  std::uint64_t col = 0;
  for (const auto& [s, e] : ranges) {
    const std::string_view hit = bytes.substr(s, e - s);
    if (hit.find('\n') != std::string_view::npos) continue;
    std::size_t line_start = pos;
    bool new_line = false;
    if (const std::uint64_t feeds = count_line_feeds(bytes.data() + pos, s - pos)) {
      line += feeds;
      new_line = true;
      const auto* lf = static_cast<const char*>(memrchr(bytes.data() + pos, '\n', s - pos));
      line_start = static_cast<std::size_t>(lf - bytes.data()) + 1;
    }
    // Characters are counted as the text view decodes them: from the line start, or from the
    // previous hit's end on the same line (a hit never ends inside a character).
    const std::uint64_t before = plimbar::utf8_char_count(bytes.substr(line_start, s - line_start));
    col = new_line ? before : col + before;
    const std::uint64_t width = plimbar::utf8_char_count(hit);
    out.push_back(TextMatch{line, col, col + width});
    pos = e;
    col += width;
  }
  return out;
}

std::vector<HexMatch> find_bytes(std::string_view bytes, std::span<const std::uint8_t> pattern) {
  std::vector<HexMatch> out;
  const std::string_view needle(reinterpret_cast<const char*>(pattern.data()), pattern.size());
  for (const auto& [s, e] : literal_ranges(bytes, needle, false))
    out.push_back(HexMatch{s, e});
  return out;
}

}  // namespace text_scan
