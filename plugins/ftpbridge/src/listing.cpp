/*
 * Turns one line of a directory listing into a ListingEntry without doing any I/O or keeping state
 * between calls. Each parser strips the line end, checks the shape of the line, and converts the
 * date fields through to_unix into UTC seconds. The result is nullopt both for a malformed line
 * and for an entry to be left out, so a caller cannot tell the two apart. Tokens are views into
 * the caller's line, while the entry returned owns its strings.
 */
#include "listing.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace ftpbridge {
namespace {

// Days since 1970-01-01 in the Gregorian calendar. Counting years from March puts the leap day at
// the end of the year, so month lengths follow one formula. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down and
  // keep yoe within 0 to 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The fields are taken as UTC; no time zone offset is applied.
std::int64_t to_unix(int y, int mo, int d, int h, int mi, int s) {
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600 + mi * 60 + s;
}

// Succeeds only if the whole text is a number that fits T. A partial match such as "12a" returns
// false but has already stored 12 in out, so out must not be used after a failure.
template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Returns 1 to 12 whatever the letter case, or 0 when the text is no month abbreviation.
int month_index(std::string_view m) {
  static constexpr std::array<std::string_view, 12> names = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool eq = true;
    for (int k = 0; k < 3; ++k)
      if (std::tolower(static_cast<unsigned char>(m[k])) != names[i][k]) eq = false;
    if (eq) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Splits off whitespace-separated tokens, remembering where each ends.
struct Token {
  std::string_view text;
  // Index in the line just past the token, from which callers find where the name begins.
  std::size_t end;
};
// Only the space character separates tokens. Stopping at max leaves the rest of the line unsplit.
std::vector<Token> tokens(std::string_view line, std::size_t max) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < max) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

std::string_view trim_cr(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ListingEntry> parse_unix_line(std::string_view line, std::time_t now) {
  line = trim_cr(line);
  if (line.size() < 10) return std::nullopt;
  const char kind = line[0];
  if (std::string_view("-dlbcps").find(kind) == std::string_view::npos) return std::nullopt;
  for (int i = 1; i < 10; ++i)
    if (std::string_view("rwxsStTl-").find(line[i]) == std::string_view::npos) return std::nullopt;
  // Find "<size> <month> <day> <time|year>"; owner and group may be missing or hold spaces.
  auto t = tokens(line, 64);
  // The month is the anchor, with the size before it and the day after it. In "-rw-r--r-- 1 user
  // group 123 Jan 01 2020 file.txt" it is token 5. A candidate whose neighbours do not fit is
  // passed over, so an owner called "may" does not end the search.
  for (std::size_t m = 2; m + 2 < t.size(); ++m) {
    int mon = month_index(t[m].text);
    std::uint64_t size;
    int day;
    if (!mon || !number(t[m - 1].text, size) || !number(t[m + 1].text, day) || day < 1 || day > 31)
      continue;
    std::string_view when = t[m + 2].text;
    int year = 0, hour = 0, minute = 0;
    if (auto colon = when.find(':'); colon != std::string_view::npos) {
      if (!number(when.substr(0, colon), hour) || !number(when.substr(colon + 1), minute)) continue;
      std::tm utc{};
      gmtime_r(&now, &utc);
      year = utc.tm_year + 1900;
      // With now at 10 January 2024, "Dec 31 23:50" first lands in December 2024, over a day
      // ahead, and so becomes 2023.
      if (to_unix(year, mon, day, hour, minute, 0) > static_cast<std::int64_t>(now) + 86400) --year;
    } else if (!number(when, year)) {
      continue;
    }
    // The name starts after exactly one space following the time or year.
    std::size_t start = t[m + 2].end + 1;
    // A line that ends right after the date has no name, and substr would throw for a start beyond
    // its end.
    if (start > line.size()) return std::nullopt;
    std::string_view name = line.substr(start);
    ListingEntry e;
    e.size = size;
    e.mtime = to_unix(year, mon, day, hour, minute, 0);
    if (kind == 'd') {
      e.type = ListingEntry::Type::Directory;
    } else if (kind == 'l') {
      e.type = ListingEntry::Type::Symlink;
      if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
        e.link_target = std::string(name.substr(arrow + 4));
        name = name.substr(0, arrow);
      }
    }
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    return e;
  }
  return std::nullopt;
}

std::optional<ListingEntry> parse_dos_line(std::string_view line) {
  line = trim_cr(line);
  // "MM-DD-YY  HH:MMAM  <DIR>|size  name"
  auto t = tokens(line, 3);
  // The name is left out of the three tokens, so its inner spaces survive.
  if (t.size() < 3) return std::nullopt;
  std::string_view date = t[0].text, time = t[1].text, what = t[2].text;
  if (date.size() != 8 && date.size() != 10) return std::nullopt;
  int mo, d, y;
  if (date[2] != '-' || date[5] != '-' || !number(date.substr(0, 2), mo) ||
      !number(date.substr(3, 2), d) || !number(date.substr(6), y))
    return std::nullopt;
  // Two-digit years pivot at 70: 69 gives 2069 and 70 gives 1970.
  if (date.size() == 8) y += y < 70 ? 2000 : 1900;
  if (time.size() != 7 || time[2] != ':') return std::nullopt;
  int h, mi;
  if (!number(time.substr(0, 2), h) || !number(time.substr(3, 2), mi)) return std::nullopt;
  const char ap = static_cast<char>(std::toupper(static_cast<unsigned char>(time[5])));
  if ((ap != 'A' && ap != 'P') || h < 1 || h > 12) return std::nullopt;
  // 01:05PM becomes 13:05, 12:30PM stays 12:30, and 12:30AM becomes 00:30.
  if (ap == 'P' && h != 12) h += 12;
  if (ap == 'A' && h == 12) h = 0;
  ListingEntry e;
  if (what == "<DIR>") {
    e.type = ListingEntry::Type::Directory;
  } else if (!number(what, e.size)) {
    return std::nullopt;
  }
  std::size_t start = t[2].end;
  while (start < line.size() && line[start] == ' ')
    ++start;
  if (start >= line.size()) return std::nullopt;
  e.name = std::string(line.substr(start));
  e.mtime = to_unix(y, mo, d, h, mi, 0);
  return e;
}

std::optional<ListingEntry> parse_list_line(std::string_view line, std::time_t now) {
  // A DOS line begins with a digit, which is no Unix kind character, so it falls through to the
  // second parser.
  if (auto e = parse_unix_line(line, now)) return e;
  return parse_dos_line(line);
}

std::optional<ListingEntry> parse_mlsx_line(std::string_view line) {
  line = trim_cr(line);
  // MLST answers start the line with a space; MLSD lines do not.
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // The first space ends the facts, so later spaces and semicolons belong to the name.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, sp);
  ListingEntry e;
  e.name = std::string(line.substr(sp + 1));
  if (e.name.empty()) return std::nullopt;
  bool typed = false;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    // Only the first "=" splits the fact: "type=OS.unix=slink:/keep" has the value
    // "OS.unix=slink:/keep".
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(fact.substr(0, eq));
    for (auto& c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = fact.substr(eq + 1);
    std::string v(value);
    for (auto& c : v)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "type") {
      typed = true;
      if (v == "cdir" || v == "pdir") return std::nullopt;
      if (v == "dir")
        e.type = ListingEntry::Type::Directory;
      else if (v.starts_with("os.unix=symlink") || v.starts_with("os.unix=slink"))
        e.type = ListingEntry::Type::Symlink;
    } else if (key == "size" || key == "sizd") {
      // Parsed into a local so that a bad value such as "12a" leaves the entry's size unchanged.
      std::uint64_t n;
      if (number(value, n)) e.size = n;
    } else if (key == "modify" && value.size() >= 14) {
      int y, mo, d, h, mi, s;
      if (number(value.substr(0, 4), y) && number(value.substr(4, 2), mo) &&
          number(value.substr(6, 2), d) && number(value.substr(8, 2), h) &&
          number(value.substr(10, 2), mi) && number(value.substr(12, 2), s))
        e.mtime = to_unix(y, mo, d, h, mi, s);
    }
  }
  // Without a type fact the line is rejected, which also drops ordinary text that merely contains
  // a space.
  if (!typed) return std::nullopt;
  return e;
}

}  // namespace ftpbridge
