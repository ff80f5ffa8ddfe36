// A file panel over a folder of 100,000 entries, against what a user would run in a shell:
//   listing and sorting by name through the panel (the listing task, the sort, the display
//   order) vs `ls -f | sort` on the same folder (the goal's anchor, names only) and vs
//   `ls -alU | sort` (the like-for-like one: it too reads every entry's status), in time and
//   peak memory;
//   then, for the panel alone, re-sorting by each column, filtering and quick find.
// Each contender runs in a child process of its own, so its peak resident memory is its own.
// Ratios are ours ÷ theirs, the median of the rounds' own ratios.
// Usage: bench_panel [work folder] (default: a new folder under the temporary folder).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <bench_support/ratio.hpp>

#include "panel/panel_state.hpp"
#include "runtime/executor.hpp"
#include "vfs/local_vfs.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace plimbar::panel;

namespace {

constexpr int ENTRIES = 100'000;
constexpr int FOLDERS = 1'000;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `body` in a forked child and measures it from the outside: wall time and the child's
// peak resident set (its own and that of anything it waited for).
Run in_child(const std::function<int()>& body) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "a contender failed (status {})\n", status);
    std::exit(1);
  }
  return {s, ru.ru_maxrss};
}

int run_shell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return 1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void make_folder(const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937 rng(42);
  const char* exts[] = {".txt", ".md", ".log", ".cpp", ".tar.gz", ""};
  std::vector<int> ids(ENTRIES);
  for (int i = 0; i < ENTRIES; ++i)
    ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int n = 0; n < ENTRIES; ++n) {
    const int i = ids[n];
    if (i < FOLDERS) {
      fs::create_directory(dir / fmt::format("Folder_{:05}", i));
      continue;
    }
    std::string name = fmt::format("{}{}_{:06}{}", i % 100 == 0 ? "." : "",
                                   i % 3 == 0 ? "Report" : "data", i, exts[i % 6]);
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Sizes vary so that the size sort has work to do; the files stay sparse-cheap.
      if (::ftruncate(fd, static_cast<off_t>(rng() % 100'000)) != 0) std::exit(1);
      ::close(fd);
    }
  }
}

struct Rig {
  plimbar::runtime::ManualClock clock;
  plimbar::runtime::ManualExecutor<PanelMessage> exec{clock};
  PanelState panel;
  void settle() {
    exec.settle([this](PanelMessage m) { return panel.update(std::move(m)); });
  }
  void go(PanelMessage m) {
    exec.run(panel.update(std::move(m)));
    settle();
  }
};

// Lists and sorts by name, as a panel does when it opens the folder.
int panel_listing(const fs::path& dir) {
  Rig rig;
  auto [p, task] =
      PanelState::create(plimbar::vfs::local_vfs(), dir.string(), plimbar::vfs::local_vfs());
  rig.panel = std::move(p);
  rig.exec.run(std::move(task));
  rig.settle();
  return rig.panel.entries.size() == static_cast<std::size_t>(ENTRIES) ? 0 : 2;
}

// The store's listing alone (a status record per entry), without the panel's work.
int listing_alone(const fs::path& dir) {
  auto listed = plimbar::vfs::local_vfs()->list_dir(dir.string());
  return listed && listed->size() == static_cast<std::size_t>(ENTRIES) ? 0 : 2;
}

double time_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The panel's other work on the listed folder, timed step by step (printed by the child).
int panel_steps(const fs::path& dir) {
  Rig rig;
  auto [p, task] =
      PanelState::create(plimbar::vfs::local_vfs(), dir.string(), plimbar::vfs::local_vfs());
  rig.panel = std::move(p);
  rig.exec.run(std::move(task));
  rig.settle();
  struct Step {
    const char* what;
    PanelMessage m;
  };
  std::vector<Step> steps;
  steps.push_back({"sort by extension", msg::SortBy{SortColumn::Ext}});
  steps.push_back({"sort by size", msg::SortBy{SortColumn::Size}});
  steps.push_back({"sort by date", msg::SortBy{SortColumn::Date}});
  steps.push_back({"sort by name, descending", msg::SortBy{SortColumn::Name}});
  steps.push_back({"sort by name, descending", msg::SortBy{SortColumn::Name}});
  steps[4].what = "sort by name, ascending";
  steps.push_back({"filter *.txt;*.md", msg::SetFilter{"*.txt;*.md"}});
  steps.push_back({"show hidden names", msg::ToggleHidden{}});
  steps.push_back({"filter off", msg::SetFilter{std::nullopt}});
  steps.push_back({"mark by mask *.log", msg::MarkByMask{"*.log", true, false}});
  steps.push_back({"invert marks", msg::InvertMarks{}});
  steps.push_back({"quick find 'r'", msg::QuickFindChar{U'r'}});
  steps.push_back({"quick find 'e'", msg::QuickFindChar{U'e'}});
  for (Step& s : steps) {
    const double t = time_of([&] { rig.go(std::move(s.m)); });
    fmt::print("  {:<30} {:8.4f} s  ({} of {} shown)\n", s.what, t, rig.panel.order.size(),
               rig.panel.entries.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  fs::path work =
      own ? fs::temp_directory_path() / fmt::format("plimbar-bench-panel-{}", ::getpid())
          : fs::path(argv[1]);
  const fs::path dir = work / "many";
  if (!fs::exists(dir)) {
    fmt::print("making {} entries in {} ...\n", ENTRIES, dir.string());
    make_folder(dir);
  }
  const std::string shell = fmt::format("ls -f '{}' | sort > /dev/null", dir.string());
  // `ls -f` reads names only; the panel needs each entry's size, time and kind, which costs a
  // status call per entry. The long listing pays the same and is shown for reference.
  const std::string shell_long = fmt::format("ls -alU '{}' | sort > /dev/null", dir.string());
  // Warm the page cache for both.
  if (run_shell(shell) != 0) return 1;

  // Times and peak memories of each contender, one per round; the ratios are ours ÷ theirs,
  // the median of the rounds' own ratios.
  namespace bench = plimbar::bench;
  bench::Rounds time_short, time_long, memory_short, memory_long;
  std::vector<double> store_times, store_peaks;
  for (int round = 0; round < bench::rounds_or(5); ++round) {
    const Run store = in_child([&] { return listing_alone(dir); });
    store_times.push_back(store.seconds);
    store_peaks.push_back(static_cast<double>(store.peak_kib));
    // The panel goes first in even rounds, last in odd ones.
    Run ours{}, theirs{}, long_run{};
    if (round % 2 == 0) ours = in_child([&] { return panel_listing(dir); });
    theirs = in_child([&] { return run_shell(shell); });
    long_run = in_child([&] { return run_shell(shell_long); });
    if (round % 2 == 1) ours = in_child([&] { return panel_listing(dir); });
    time_short.add(ours.seconds, theirs.seconds);
    time_long.add(ours.seconds, long_run.seconds);
    memory_short.add(static_cast<double>(ours.peak_kib), static_cast<double>(theirs.peak_kib));
    memory_long.add(static_cast<double>(ours.peak_kib), static_cast<double>(long_run.peak_kib));
  }
  auto memory_line = [](std::string_view what, std::string_view their_name,
                        const bench::Rounds& r) {
    fmt::print("{}\n", bench::ratio_line(
                           what, "plimbar", fmt::format("{:8.1f} MiB", r.ours_median() / 1024),
                           their_name, fmt::format("{:8.1f} MiB", r.theirs_median() / 1024),
                           bench::NO_GOAL, r.ratio()));
  };
  fmt::print("{} entries, list + sort by name\n", ENTRIES);
  bench::print_ratio("list + sort by name, time", "plimbar", "ls -f | sort", time_short,
                     bench::goal(1.5));
  memory_line("list + sort by name, peak memory", "ls -f | sort", memory_short);
  bench::print_ratio("list + sort by name, time", "plimbar", "ls -alU | sort", time_long,
                     bench::NO_GOAL);
  memory_line("list + sort by name, peak memory", "ls -alU | sort", memory_long);
  fmt::print("  of which the store's listing: {:.3f} s, peak {:.1f} MiB\n",
             bench::median(store_times), bench::median(store_peaks) / 1024);
  fmt::print(
      "  the fair comparison is ls -alU | sort: like the panel it reads each entry's size, time,\n"
      "  kind and mode; ls -f reads names only, so its ratio overstates the panel's cost\n");
  fmt::print("panel steps on the listed folder:\n");
  std::fflush(stdout);
  in_child([&] {
    const int rc = panel_steps(dir);
    std::fflush(stdout);
    return rc;
  });
  if (own) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
