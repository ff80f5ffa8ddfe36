// Semantic Versioning 2.0.0 versions. The order is the standard precedence, extended by the
// build metadata so that two builds of one release still order: no metadata is lowest, then
// identifiers compare from the left (numbers by value, then by length; a number below a word;
// words byte by byte; a prefix below the longer list).
#include <self_update/self_update.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace plimbar::selfupdate {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty string is not numeric; without that test all_of would answer true for it.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// The debug format quotes and escapes the character, so a newline or a quote stays readable in the
// message.
std::string describe_char(std::string_view rest) {
  if (rest.empty()) return "unexpected end of input";
  return fmt::format("unexpected character {:?}", rest.front());
}

// One of major/minor/patch, followed by `sep` unless it is the patch number.
std::expected<std::uint64_t, std::string> number(std::string_view& rest, const char* what) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n]))
    ++n;
  // The text is described from where the number should start, so "v1.3.0" reports the character
  // 'v' and an exhausted text reports the end of input.
  if (n == 0) return std::unexpected(fmt::format("{} while parsing {}", describe_char(rest), what));
  // A lone "0" is a valid number; only a zero followed by more digits is refused.
  if (n > 1 && rest[0] == '0')
    return std::unexpected(fmt::format("invalid leading zero in {}", what));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::uint64_t>(rest[i] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the digit
    // 5 still fits and gives exactly UINT64_MAX, while for 6 the limit drops to
    // 1844674407370955160 and the value is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(fmt::format("value of {} exceeds u64::MAX", what));
    }
    v = v * 10 + d;
  }
  // The caller's view moves only on success; on an error it still points at the number.
  rest.remove_prefix(n);
  return v;
}

// Splits the text at dots and checks each piece. Empty text is an error too, because the first
// piece is then empty, so callers must skip the call when the part is absent.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 const char* what,
                                                                 bool numbers_strict) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
    for (const char c : id) {
      if (!is_ident_char(c)) {
        return std::unexpected(fmt::format("unexpected character {:?} after {}", c, what));
      }
    }
    // Only pre-release numbers are strict: "1.0.0-01" fails but "1.0.0+01" passes. "0a" is a word,
    // so its zero is allowed in both.
    if (numbers_strict && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals the text's size; substr accepts that and yields an empty
    // piece, which the next round refuses.
    start = dot + 1;
  }
  return out;
}

// Numbers without leading zeros by value (they have any length); "numbers first".
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    // One digit stays, so "000" becomes "0" and not an empty string.
    while (s.size() > 1 && s.front() == '0')
      s.remove_prefix(1);
    return s;
  };
  const std::string_view x = strip(a), y = strip(b);
  // The digits are compared as text because an identifier may be too long for any integer type.
  // Without leading zeros the longer number is the larger one, and at equal length byte order is
  // numeric order.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (const int c = x.compare(y); c != 0) return c <=> 0;
  return a.size() <=> b.size();  // equal values: more characters is greater
}

// The first differing pair decides: "rc.2" is below "rc.10" because 2 and 10 compare as numbers,
// and "rc" is below "rc.1" as a prefix.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

// Takes the text exactly as given: surrounding blanks or a leading "v" are errors, so a caller
// that wants to tolerate blanks must trim first. The number parts consume `rest` from the front,
// and what is left splits into pre-release and build metadata.
std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view rest = text;
  // Returns an error text, or nullopt on success, so a true result below means failure. A missing
  // dot is blamed on the part that should follow: "1.4" reports the end of input while parsing the
  // patch version number.
  const auto part = [&](std::uint64_t& out, const char* what,
                        bool dot) -> std::optional<std::string> {
    auto n = number(rest, what);
    if (!n) return n.error();
    out = *n;
    if (dot) {
      if (rest.empty() || rest.front() != '.') {
        return fmt::format("{} while parsing {}", describe_char(rest),
                           std::string_view(what) == "major version number"
                               ? "minor version number"
                               : "patch version number");
      }
      rest.remove_prefix(1);
    }
    return std::nullopt;
  };
  if (auto e = part(v.major, "major version number", true)) return std::unexpected(*e);
  if (auto e = part(v.minor, "minor version number", true)) return std::unexpected(*e);
  if (auto e = part(v.patch, "patch version number", false)) return std::unexpected(*e);
  // The plus sign is searched for first, so a hyphen after it belongs to the build metadata:
  // "1.0.0+a-b" has no pre-release. A second plus lands in the metadata and is refused there as a
  // character.
  const std::size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  const std::string_view build =
      plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
  if (!pre.empty()) {
    if (pre.front() != '-') {
      return std::unexpected(fmt::format("{} after patch version number", describe_char(pre)));
    }
    pre.remove_prefix(1);
    auto ids = identifiers(pre, "pre-release identifier", true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  // Tests for the plus sign and not for empty metadata, so "1.0.0+" is an error while "1.0.0" is
  // not.
  if (plus != std::string_view::npos) {
    auto ids = identifiers(build, "build metadata", false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Must come before the list comparison, which would rank an empty list lowest. A release is
  // above its own pre-releases: 1.4.0-rc.1 is below 1.4.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Here the empty list should be lowest, so 1.4.0 is below 1.4.0+1, which is below 1.4.0+2.
  return compare_identifiers(a.build, b.build);
}

}  // namespace plimbar::selfupdate
