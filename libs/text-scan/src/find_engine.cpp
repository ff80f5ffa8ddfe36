#include "text_scan/find_engine.hpp"

#include <re2/re2.h>

#include <cstring>
#include <string>
#include <utility>

#include "text_scan/utf8.hpp"

namespace text_scan {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Non-overlapping occurrences of `needle` in `hay`, leftmost first.
std::vector<Range> exact_ranges(std::string_view hay, std::string_view needle) {
  std::vector<Range> out;
  if (needle.empty() || needle.size() > hay.size()) return out;
  std::size_t pos = 0;
  while (pos + needle.size() <= hay.size()) {
    const void* hit = memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    out.emplace_back(at, at + needle.size());
    pos = at + needle.size();
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  while (pos < hay.size() && re.Match(text, pos, hay.size(), RE2::UNANCHORED, &m, 1)) {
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
    const std::string lowered = ascii_lower(bytes);
    ranges = exact_ranges(lowered, ascii_lower(query));
  }
  // One forward pass: line and column at `pos` are carried from hit to hit.
  std::size_t pos = 0;
  std::uint64_t line = 0;
  std::uint64_t col = 0;
  for (const auto& [s, e] : ranges) {
    const std::string_view hit = bytes.substr(s, e - s);
    if (hit.find('\n') != std::string_view::npos) continue;
    while (pos < s) {
      if (bytes[pos] == '\n') {
        ++line;
        col = 0;
        ++pos;
      } else {
        pos += utf8_unit_length(bytes.substr(0, s), pos);
        ++col;
      }
    }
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
