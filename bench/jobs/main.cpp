// Speed of file jobs as the window runs them: the request is queued, its job stream carries
// the runner's events to the update step, and the job drawer (offscreen) is synced after every
// message. Compared with the tools a user would use and with the copy engine alone:
//   one 2 GiB file: queued job vs `cp` vs the engine alone
//   50,000 small files in nested folders: queued job vs `cp -r` vs the engine alone
//   the local destination check of 10,000 transfer items (it runs on the pool: it takes longer
//   than a frame)
//   a paste of 10,000 files handed to the job queue: the update step that queues them, against
//   the 16 ms of one frame
// Every ratio is ours ÷ theirs, the median of several rounds.
// Usage: bench_jobs [work folder] [size of the big file in MiB, default 2048, or "check" for the
// destination check alone]
#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bench_support/bench_support.hpp>
#include <bench_support/ratio.hpp>

#include "app/app_state.hpp"
#include "app/jobs.hpp"
#include "config/config.hpp"
#include "ops/local_copy.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/executor.hpp"
#include "views/job_drawer_view.hpp"

namespace fs = std::filesystem;
using namespace plimbar;
using bench::Clock;
using bench::make_small_file_tree;
using bench::ms_since;
using bench::run_tool;
using bench::synced_seconds;
using bench::write_random_file;

namespace {

// The timings of the three contenders, one per round.
struct Times {
  std::vector<double> job, engine, tool;
};

// `rounds` rounds of each contender, the order turning round by round so that none always runs
// first.
Times contest(int rounds, const std::function<void()>& job, const std::function<void()>& engine,
              const std::function<void()>& tool, const std::function<void()>& reset) {
  Times t;
  const std::function<void()>* runs[3] = {&job, &engine, &tool};
  std::vector<double>* into[3] = {&t.job, &t.engine, &t.tool};
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int which = (i + k) % 3;
      reset();
      into[which]->push_back(synced_seconds(*runs[which]));
    }
  }
  return t;
}

void engine_copy(std::vector<ops::CopyItem> items) {
  auto [tx, rx] = ops::make_event_channel();
  rx.close();
  auto r = ops::copy_tree_local(std::move(items), {}, {}, std::move(tx));
  if (!r) {
    fmt::print(stderr, "copy failed: {}\n", r.error());
    std::exit(1);
  }
}

// The window's state over two folders, run as the window runs it: tasks on the program's
// executor and pool, their messages handled on this thread (the window's GUI thread) while the
// job's runner copies on its own, the drawer synced after every message.
struct Window {
  std::shared_ptr<runtime::LoopDispatcher> gui = std::make_shared<runtime::LoopDispatcher>();
  app::App state;
  std::unique_ptr<runtime::ThreadExecutor<app::AppMessage>> exec;
  views::JobDrawerView drawer{[](views::ViewMessage) {}};
  std::optional<std::uint64_t> last_done;  // the job of the last JobDone handled

  Window(const fs::path& work, const fs::path& left, const fs::path& right) {
    const fs::path settings = work / "conf" / "config.toml";
    config::Config c = config::Config::defaults();
    c.left_tabs = {left.string()};
    c.right_tabs = {right.string()};
    c.auto_check_updates = false;
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << config::render_config(c);
    app::InitOptions o;
    o.settings_path = settings;
    o.plugin_dir = work / "bin";
    o.user_plugins_dir = work / "user-plugins";
    auto [a, task] = app::App::init(o, app::Services::of_process());
    state = std::move(a);
    exec = std::make_unique<runtime::ThreadExecutor<app::AppMessage>>(
        gui,
        [this](app::AppMessage m) {
          if (const auto* done = std::get_if<app::msg::JobDone>(&m)) last_done = done->job_id;
          exec->run(state.update(std::move(m)));
          sync();
        },
        *state.blocking_pool);
    exec->run(std::move(task));
    // The panels' first listings.
    if (!gui->run_until(
            [this] { return !state.panel(app::LEFT).loading && !state.panel(app::RIGHT).loading; },
            std::chrono::seconds{30})) {
      fmt::print(stderr, "the panels did not list their folders\n");
      std::exit(1);
    }
    drawer.resize(800, 168);
    drawer.show();
  }

  void sync() {
    views::DrawerInput input;
    input.current = state.jobs.running;
    for (const auto& j : state.jobs.pending)
      input.waiting.push_back({j.id, j.label});
    drawer.sync(input);
    QApplication::processEvents();
  }

  // Queues the copy and handles the window's messages until the job's end is handled (the
  // drawer shows its outcome, the panels' reloads are asked for). Its outcome's showing time is
  // then cut short, as if it had passed, so that the next copy starts at once rather than waiting
  // behind this one.
  void queue_copy(std::vector<ops::CopyItem> items) {
    const std::uint64_t id = state.jobs.next_id;
    exec->run(state.queue_transfer(false, std::move(items), app::LEFT, app::RIGHT));
    sync();
    const auto& running = state.jobs.running;
    if (!gui->run_until([&] { return last_done == id; }, std::chrono::hours{1}) || !running ||
        running->id != id || running->outcome != ops::JobOutcome{ops::outcome::Done{}}) {
      fmt::print(stderr, "the job did not run to Done\n");
      std::exit(1);
    }
    exec->run(state.update(app::AppMessage{app::msg::JobEnded{id}}));
    sync();
    if (state.jobs.running) {
      fmt::print(stderr, "the finished job still holds the queue\n");
      std::exit(1);
    }
  }
};

void report(const std::string& what, const Times& t, const char* tool) {
  auto pair = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
    bench::Rounds r;
    for (std::size_t i = 0; i < ours.size(); ++i)
      r.add(ours[i], theirs[i]);
    return r;
  };
  bench::print_ratio(what + ", the job", "job", tool, pair(t.job, t.tool), bench::goal(1.0));
  bench::print_ratio(what + ", the engine", "engine", tool, pair(t.engine, t.tool),
                     bench::goal(1.0));
  bench::print_ratio(what + ", job over engine", "job", "engine", pair(t.job, t.engine),
                     bench::NO_GOAL);
}

void copies(Window& window, const fs::path& work, const fs::path& left, const fs::path& right,
            int big_mib) {
  // One big file of random-looking data.
  const fs::path big = left / "big.bin";
  write_random_file(big, big_mib);
  const fs::path big_dst = right / "big.bin", big_cp = work / "big.cp";
  Times t1 = contest(
      bench::rounds_or(3),
      [&] {
        window.queue_copy({{big.string(), big_dst.string()}});
      },
      [&] {
        engine_copy({{big.string(), big_dst.string()}});
      },
      [&] {
        run_tool({"cp", big.string(), big_cp.string()});
      },
      [&] {
        fs::remove(big_dst);
        fs::remove(big_cp);
      });
  report(fmt::format("one {} MiB file", big_mib), t1, "cp");
  fs::remove(big);
  fs::remove(big_dst);
  fs::remove(big_cp);

  // 50,000 small files: 50 folders of 10 sub-folders of 100 files, 0 to 8 KiB each.
  const fs::path tree = left / "tree";
  make_small_file_tree(tree);
  const fs::path tree_dst = right / "tree", tree_cp = work / "tree.cp";
  Times t2 = contest(
      bench::rounds_or(3),
      [&] {
        window.queue_copy({{tree.string(), tree_dst.string()}});
      },
      [&] {
        engine_copy({{tree.string(), tree_dst.string()}});
      },
      [&] {
        run_tool({"cp", "-r", tree.string(), tree_cp.string()});
      },
      [&] {
        fs::remove_all(tree_dst);
        fs::remove_all(tree_cp);
      });
  report("50,000 small files", t2, "cp -r");
  fs::remove_all(tree);
  fs::remove_all(tree_dst);
  fs::remove_all(tree_cp);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  const fs::path work =
      argc > 1 ? fs::path(argv[1])
               : fs::temp_directory_path() / fmt::format("plimbar-bench-jobs-{}", getpid());
  const bool check_only = argc > 2 && std::string_view(argv[2]) == "check";
  const int big_mib = argc > 2 && !check_only ? std::atoi(argv[2]) : 2048;
  const fs::path left = work / "left", right = work / "right";
  fs::create_directories(left);
  fs::create_directories(right);
  ::setenv("HOME", work.c_str(), 1);
  Window window(work, left, right);

  if (!check_only) copies(window, work, left, right, big_mib);

  // A paste of 10,000 files into the right panel's folder: the free names are found on the pool
  // as in the window; the update step that takes the ready items queues one job per file.
  {
    const fs::path pasted = work / "pasted";
    fs::create_directories(pasted);
    std::vector<std::string> sources;
    for (int i = 0; i < 10000; ++i) {
      const fs::path p = pasted / fmt::format("pasted file {:05}.txt", i);
      std::ofstream(p) << "p";
      sources.push_back(p.string());
    }
    std::vector<double> steps;
    std::size_t queued = 0;
    for (int round = 0; round < bench::rounds_or(5); ++round) {
      app::AppTask paste = window.state.paste_paths(window.state.local_vfs, sources, app::RIGHT);
      app::AppMessage ready = paste.job()();
      const auto t0 = Clock::now();
      app::AppTask started = window.state.update(std::move(ready));
      steps.push_back(ms_since(t0) / 1e3);
      queued = window.state.jobs.pending.size() + (window.state.jobs.running ? 1 : 0);
      // The jobs are dropped unrun, before the drawer could show them: the queue starts empty
      // again.
      window.state.jobs.running.reset();
      window.state.jobs.pending.clear();
    }
    const double step = bench::median(steps);
    bench::print_ratio("paste of 10,000 files, queueing update step", "plimbar", step, "frame",
                       0.016, bench::goal(1.0), step / 0.016);
    fmt::print("  {} jobs\n", queued);
  }

  // The local destination check: 10,000 items, half of whose
  // destinations exist.
  std::vector<ops::VfsTransferItem> items;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = fmt::format("c{}.txt", i);
    if (i % 2 == 0) std::ofstream(right / name) << "x";
    items.push_back({(left / name).string(), (right / name).string(), window.state.local_vfs,
                     window.state.local_vfs, false, ops::ReplaceMode::Never});
  }
  std::vector<double> checks;
  for (int round = 0; round < bench::rounds_or(3); ++round) {
    auto copy = items;
    const auto t0 = Clock::now();
    auto checked = app::check_local_targets(std::move(copy), app::LEFT, app::RIGHT);
    checks.push_back(ms_since(t0) / 1e3);
    (void)checked;
  }
  // It runs on the pool: a frame is a measure here, not a goal.
  const double check = bench::median(checks);
  bench::print_ratio("local destination check of 10,000 items", "plimbar", check, "frame", 0.016,
                     bench::NO_GOAL, check / 0.016);

  fs::remove_all(work);
  return 0;
}
