#pragma once
// One way for every bench to measure and print a comparison:
//
//   - `duel` runs our side and theirs back to back for several rounds, taking turns at going
//     first, so that load from the rest of the machine falls on both alike;
//   - the figures printed are medians of the rounds, and the ratio is the median of the rounds'
//     own ratios (ours ÷ theirs of the same round), which cancels a slow round out;
//   - `print_ratio` writes one line: its leading words, ours, theirs, the goal and the ratio as
//     the last field. The ratio is always ours ÷ theirs, so lower is better and a ratio at or
//     below its goal meets it:
//
//   one 2 GiB file                     plimbar   1.234 s    cp        1.301 s    goal <= 1.00 ratio
//   0.95
//
// The rounds default to each bench's own count; PLIMBAR_BENCH_ROUNDS overrides it for every
// bench at once (more rounds on a busy machine).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace plimbar::bench {

// The rounds to run: PLIMBAR_BENCH_ROUNDS when it holds a positive number, else `fallback`.
inline int rounds_or(int fallback) {
  if (const char* env = std::getenv("PLIMBAR_BENCH_ROUNDS")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return fallback;
}

// The median of `values` (the mean of the middle two for an even count); 0 when empty.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The timings of both sides, one per round, in the order they ran.
struct Rounds {
  std::vector<double> ours;
  std::vector<double> theirs;

  void add(double our_value, double their_value) {
    ours.push_back(our_value);
    theirs.push_back(their_value);
  }
  double ours_median() const { return median(ours); }
  double theirs_median() const { return median(theirs); }
  // The median of the rounds' ours ÷ theirs.
  double ratio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
      r.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0);
    return median(r);
  }
};

// Seconds `body` takes.
inline double time_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `rounds` rounds of both sides, each run measured by the function itself (it returns its
// seconds, so a run can leave its set-up out or sync the disk inside its timing). Odd rounds
// run theirs first. `before`, when given, runs untimed before every run (to remove a previous
// copy, say).
inline Rounds duel(int rounds, const std::function<double()>& ours,
                   const std::function<double()>& theirs,
                   const std::function<void()>& before = {}) {
  Rounds out;
  for (int i = 0; i < rounds; ++i) {
    double o = 0, t = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if (before) before();
      if ((turn == 0) == (i % 2 == 0))
        o = ours();
      else
        t = theirs();
    }
    out.add(o, t);
  }
  return out;
}

// A duration for a ratio line: milliseconds below a second, else seconds.
inline std::string duration_text(double seconds) {
  if (seconds < 1.0) return fmt::format("{:8.2f} ms", seconds * 1e3);
  return fmt::format("{:8.3f} s ", seconds);
}

// A goal for a ratio line: the largest ratio that meets it, or none.
struct Goal {
  std::optional<double> at_most;
  std::string text() const {
    return at_most ? fmt::format("goal <= {:.2f}", *at_most) : std::string("no goal      ");
  }
};
inline constexpr Goal goal(double at_most) {
  return Goal{at_most};
}
inline constexpr Goal NO_GOAL{};

// The line of one comparison, without its line feed: the leading words, our name and figure,
// their name and figure, the goal, and the ratio as the last field.
inline std::string ratio_line(std::string_view what, std::string_view our_name,
                              std::string_view ours, std::string_view their_name,
                              std::string_view theirs, const Goal& g, double ratio) {
  return fmt::format("{:<44} {:<10} {}   {:<12} {}   {}   ratio {:.2f}", what, our_name, ours,
                     their_name, theirs, g.text(), ratio);
}

// Prints the line of a comparison of two durations in seconds.
inline void print_ratio(std::string_view what, std::string_view our_name, double ours,
                        std::string_view their_name, double theirs, const Goal& g, double ratio) {
  fmt::print("{}\n", ratio_line(what, our_name, duration_text(ours), their_name,
                                duration_text(theirs), g, ratio));
}

// Prints the line of a duel: medians of both sides and the median of the rounds' ratios.
inline void print_ratio(std::string_view what, std::string_view our_name,
                        std::string_view their_name, const Rounds& r, const Goal& g) {
  print_ratio(what, our_name, r.ours_median(), their_name, r.theirs_median(), g, r.ratio());
}

}  // namespace plimbar::bench
