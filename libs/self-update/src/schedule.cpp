// When the start-up check is due, and the time stamp it stores.
#include <self_update/self_update.hpp>

#include <fmt/format.h>

#include <limits>

namespace plimbar::selfupdate {

namespace {

using namespace std::chrono;

// Reads exactly n decimal digits starting at at, without sign or spaces. It checks the bounds
// itself and writes out only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<sys_time<nanoseconds>> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes before the fixed positions are indexed, so every index up to 18 below is
  // in range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates such as month 13 or 30 February. Second 60 is allowed for leap
  // seconds and rolls over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 ns, so `.5` gives 500,000,000. After nine digits the
    // scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  // A zone is mandatory: a stamp that ends after the seconds or the fraction is refused.
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC, so 12:00:00+02:00 becomes 10:00:00.
  return sys_time<nanoseconds>{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} -
         minutes{offset_minutes} + nanoseconds{nanos};
}

// A stamp that is missing or cannot be read makes the check due, so a damaged setting cannot block
// it.
bool update_check_due(const std::optional<std::string>& last_check, std::uint64_t interval_hours,
                      system_clock::time_point now) {
  if (!last_check || last_check->size() < 19) return true;
  const auto stored = parse_rfc3339(*last_check);
  if (!stored) return true;
  const std::int64_t elapsed =
      duration_cast<seconds>(time_point_cast<nanoseconds>(now) - *stored).count();
  // A stamp more than a day ahead was written while the clock was wrong; waiting for it would
  // stop the automatic checks until that date.
  if (elapsed < -86'400) return true;
  // Only whole hours count. With an interval of 24, 86,399 seconds give 23 and the check waits;
  // 86,400 give 24 and it is due.
  return elapsed / 3600 >= static_cast<std::int64_t>(interval_hours);
}

std::string format_check_time(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds down before 1970 too, so the fraction is not negative. Half a second before the
  // epoch gives second -1 and 500,000,000 ns, printed as 1969-12-31T23:59:59.500+00:00.
  const auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> tod{secs - days};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Uses the shortest of three, six or nine digits that loses nothing: 120,000,000 ns prints
  // `.120`, and 120,500,000 ns prints `.120500`. A whole second has no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  // parse_rfc3339 requires a zone, so the offset is written out even though the time is already
  // UTC.
  return out + "+00:00";
}

}  // namespace plimbar::selfupdate
