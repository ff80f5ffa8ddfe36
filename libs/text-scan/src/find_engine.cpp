#include "text_scan/find_engine.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "text_scan/utf8.hpp"

namespace text_scan {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Non-overlapping occurrences of `needle` in `hay`, leftmost first, at most `cap`.
std::vector<Range> exact_ranges(std::string_view hay, std::string_view needle,
                                std::size_t cap = MATCH_CAP) {
  std::vector<Range> out;
  if (needle.empty() || needle.size() > hay.size()) return out;
  std::size_t pos = 0;
  while (out.size() < cap && pos + needle.size() <= hay.size()) {
    const void* hit = memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    out.emplace_back(at, at + needle.size());
    pos = at + needle.size();
  }
  return out;
}

void ascii_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out;
  ascii_lower_into(s, out);
  return out;
}

// 1 MiB windows: large enough that memmem runs at full speed, small enough that a search over
// a mapping of any size holds only one lowered window in memory.
constexpr std::size_t LOWER_WINDOW = 1 << 20;

// ASCII case-insensitive occurrences: the haystack is lowered one window at a time, each window
// overlapping the next by the query length less one, so no hit across a window edge is missed.
std::vector<Range> ascii_insensitive_ranges(std::string_view hay, std::string_view query) {
  std::vector<Range> out;
  if (query.empty() || query.size() > hay.size()) return out;
  const std::string needle = ascii_lower(query);
  std::string window;
  std::size_t next = 0;  // hits may not start before this (no overlap)
  for (std::size_t base = 0; base < hay.size() && out.size() < MATCH_CAP; base += LOWER_WINDOW) {
    const std::size_t len = std::min(hay.size() - base, LOWER_WINDOW + needle.size() - 1);
    if (len < needle.size()) break;
    ascii_lower_into(hay.substr(base, len), window);
    std::size_t pos = next > base ? next - base : 0;
    while (out.size() < MATCH_CAP && pos + needle.size() <= len) {
      const void* hit = memmem(window.data() + pos, len - pos, needle.data(), needle.size());
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - window.data());
      if (at >= LOWER_WINDOW) break;  // starts in the overlap: the next window finds it
      out.emplace_back(base + at, base + at + needle.size());
      next = base + at + needle.size();
      pos = at + needle.size();
    }
  }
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
    ranges = exact_ranges(bytes, query);
  } else if (unicode) {
    ranges = unicode_ranges(bytes, query);
  } else {
    ranges = ascii_insensitive_ranges(bytes, query);
  }
  // One forward pass: line and column at `pos` are carried from hit to hit. Line feeds are
  // counted with memchr and characters only from the last line start to the hit, so the pass
  // runs at memory speed instead of decoding every byte of the buffer.
  std::size_t pos = 0;
  std::uint64_t line = 0;
  std::uint64_t col = 0;
  for (const auto& [s, e] : ranges) {
    const std::string_view hit = bytes.substr(s, e - s);
    if (hit.find('\n') != std::string_view::npos) continue;
    std::size_t line_start = pos;
    bool new_line = false;
    for (const char* lf = static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', s - pos));
         lf != nullptr;) {
      ++line;
      new_line = true;
      line_start = static_cast<std::size_t>(lf - bytes.data()) + 1;
      lf = static_cast<const char*>(std::memchr(bytes.data() + line_start, '\n', s - line_start));
    }
    // Characters are counted as the text view decodes them: from the line start, or from the
    // previous hit's end on the same line (a hit never ends inside a character).
    const std::uint64_t before = utf8_char_count(bytes.substr(line_start, s - line_start));
    col = new_line ? before : col + before;
    const std::uint64_t width = utf8_char_count(hit);
    out.push_back(TextMatch{line, col, col + width});
    pos = e;
    col += width;
  }
  return out;
}

std::vector<HexMatch> find_bytes(std::string_view bytes, std::span<const std::uint8_t> pattern) {
  std::vector<HexMatch> out;
  const std::string_view needle(reinterpret_cast<const char*>(pattern.data()), pattern.size());
  for (const auto& [s, e] : exact_ranges(bytes, needle))
    out.push_back(HexMatch{s, e});
  return out;
}

}  // namespace text_scan
