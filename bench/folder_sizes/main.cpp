// Folder sizes of 10,000 subfolders through the window's state while the panel sorts by size,
// against `du -s` over the same folders:
//   total time of the count command until every size is in, the walks run one at a time;
//   the longest single update step (a result taken in, or the panel sorted again at a turn's
//   end), which is what a frame waits for.
// The ratio is ours ÷ du, the median of the rounds' own ratios.
// Usage: bench_folder_sizes [work folder] (default: a new folder under the temporary folder).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "runtime/executor.hpp"

#include <bench_support/ratio.hpp>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace plimbar;

namespace {

constexpr int kFolders = 10'000;

double run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One count of every folder's size through a freshly started window state: the seconds until
// every size is in, the longest update step, and how many folders were measured.
struct Counted {
  double seconds = 0;
  double longest_step = 0;
  std::size_t measured = 0;
};

Counted count_sizes(const fs::path& work, const fs::path& root) {
  const fs::path settings = work / "config.toml";
  config::Config c = config::Config::defaults();
  c.left_tabs = {root.string()};
  c.right_tabs = {work.string()};
  c.auto_check_updates = false;
  std::ofstream(settings) << config::render_config(c);
  app::InitOptions o;
  o.settings_path = settings;
  o.plugin_dir = work / "bin";
  auto [state, first] = app::App::init(o, app::Services::of_process());
  app::App a = std::move(state);
  runtime::ManualClock clock;
  runtime::ManualExecutor<app::AppMessage> exec(clock);
  exec.run(std::move(first));
  exec.settle([&](app::AppMessage m) { return a.update(std::move(m)); });
  (void)a.update(app::msg::Panel{app::LEFT, panel::msg::SortBy{panel::SortColumn::Size}});

  Counted out;
  auto step = [&](app::AppMessage m) {
    const auto t0 = Clock::now();
    exec.run(a.update(std::move(m)));
    out.longest_step =
        std::max(out.longest_step, std::chrono::duration<double>(Clock::now() - t0).count());
  };
  const auto t0 = Clock::now();
  step(app::msg::Command{cmd::Command(cmd::CommandId::CountDirContent)});
  // The walks run one after the other on this thread, as du walks: the comparison is of the
  // work, not of the pool's width.
  // Each finished task (one walk, or several in turn while many folders wait) is one turn of the
  // event loop: its messages, then the turn's end, where the window would draw.
  while (exec.pending_jobs() > 0) {
    for (auto& m : exec.run_job(0))
      step(std::move(m));
    const auto t1 = Clock::now();
    a.end_turn();
    out.longest_step =
        std::max(out.longest_step, std::chrono::duration<double>(Clock::now() - t1).count());
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.measured = a.panel(app::LEFT).folder_sizes.size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1])
               : fs::temp_directory_path() / fmt::format("plimbar-bench-sizes-{}", ::getpid());
  const fs::path root = work / "tree";
  fs::create_directories(root);
  for (int i = 0; i < kFolders; ++i) {
    const fs::path d = root / fmt::format("d{:05}", i);
    fs::create_directories(d / "sub");
    std::ofstream(d / "a") << std::string(static_cast<std::size_t>(i % 97) * 13, 'a');
    std::ofstream(d / "sub" / "b") << std::string(static_cast<std::size_t>(i % 31) * 7, 'b');
  }
  ::setenv("HOME", work.c_str(), 1);
  // Warm the cache for both sides alike.
  run_tool({"du", "-s", root.string()});
  plimbar::bench::Rounds rounds;
  Counted last;
  double longest_step = 0;
  for (int round = 0; round < plimbar::bench::rounds_or(5); ++round) {
    double du = 0;
    if (round % 2 == 1) du = run_tool({"du", "-s", root.string()});
    last = count_sizes(work, root);
    if (round % 2 == 0) du = run_tool({"du", "-s", root.string()});
    longest_step = std::max(longest_step, last.longest_step);
    rounds.add(last.seconds, du);
  }
  plimbar::bench::print_ratio(fmt::format("folder sizes, {} folders", kFolders), "plimbar", "du -s",
                              rounds, plimbar::bench::goal(1.0));
  fmt::print("  {} measured; longest update step (result in, panel sorted by size): {:.2f} ms\n",
             last.measured, longest_step * 1000);
  std::error_code ec;
  fs::remove_all(work, ec);
  return last.measured == static_cast<std::size_t>(kFolders) ? 0 : 1;
}
