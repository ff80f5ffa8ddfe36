// Prints how much slower `tar` extracts 100,000 files into a folder that a panel shows than into
// a folder nobody shows (watched ÷ unwatched, the median of the rounds' own ratios), and how many
// listings the panel made meanwhile.
//
// The watched side is the program's own road, without the window: an App started from a
// config.toml whose left panel shows the folder, the folder watcher (pausing after each report
// until the reload lists the folder) feeding `FsChanged` through a hand-over that keeps at most
// one notification waiting (both as the window does), the update step's throttle, and each
// reload run as the panel's listing task on the program's executor and pool: the local store's
// listing with every entry's status, then the panel taking the listing in (sorting it) on the
// loop thread. The throttle's window is 1 second here (`watch_debounce_secs` = 1), so that a run
// of a few seconds sees several windows. At the end the panel must show every extracted file:
// the trailing reload saw the finished folder.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/watch.hpp"
#include "config/config.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/executor.hpp"
#include "util/child_process.hpp"

#include <bench_support/ratio.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace plimbar::app;

namespace {

constexpr int FILES = 100'000;
constexpr auto WINDOW = std::chrono::seconds(1);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

void run_tar(const fs::path& archive, const fs::path& into) {
  auto r = plimbar::util::run_child("tar", {"xf", archive.string(), "-C", into.string()});
  if (!r || !r->success()) fail("tar failed");
}

double extract_plain(const fs::path& archive, const fs::path& into) {
  fs::create_directory(into);
  const auto start = Clock::now();
  run_tar(archive, into);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool listed_left(const AppMessage& m) {
  const auto* p = std::get_if<msg::Panel>(&m);
  return p && p->side == LEFT && std::holds_alternative<plimbar::panel::msg::Listed>(p->message);
}

struct Watched {
  double seconds = 0;
  int listings = 0;
};

// One extraction into `target`, shown in the left panel of an App configured under `home`.
Watched extract_watched(const fs::path& archive, const fs::path& target, const fs::path& home) {
  fs::create_directory(target);
  fs::create_directories(home / "conf");
  const fs::path settings = home / "conf" / "config.toml";
  plimbar::config::Config c = plimbar::config::Config::defaults();
  c.left_tabs = {target.string()};
  c.right_tabs = {home.string()};
  c.auto_check_updates = false;
  c.watch_debounce_secs = 1;
  std::ofstream(settings) << plimbar::config::render_config(c);

  InitOptions o;
  o.settings_path = settings;
  o.plugin_dir = home / "bin";
  o.user_plugins_dir = home / "user-plugins";
  auto [app, first] = App::init(o, Services::of_process());

  auto gui = std::make_shared<plimbar::runtime::LoopDispatcher>();
  int listings = 0;
  bool counting = false, first_listed = false;
  std::unique_ptr<plimbar::runtime::ThreadExecutor<AppMessage>> exec;
  auto deliver = [&](AppMessage m) {
    if (listed_left(m)) {
      if (counting) ++listings;
      first_listed = true;
    }
    exec->run(app.update(std::move(m)));
  };
  exec = std::make_unique<plimbar::runtime::ThreadExecutor<AppMessage>>(gui, deliver,
                                                                        *app.blocking_pool);
  exec->run(std::move(first));
  if (!gui->run_until([&] { return first_listed; }, std::chrono::seconds(30)))
    fail("the panel never listed its folder");

  Watched out;
  {
    // While one notification waits for the loop, further ones are dropped: it will reload anyway.
    auto queued = std::make_shared<std::atomic<bool>>(false);
    watch::FolderWatcher watcher(
        target.string(),
        [&gui, &deliver, queued] {
          if (queued->exchange(true)) return;
          gui->post([&deliver, queued] {
            queued->store(false);
            deliver(msg::FsChanged{LEFT});
          });
        },
        watch::AfterReport::PauseUntilListed);
    if (!watcher.watching()) fail("the folder cannot be watched");
    counting = true;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread tar([&] {
      run_tar(archive, target);
      out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      done.store(true);
      gui->post([] {});
    });
    gui->run_until([&] { return done.load(); }, std::chrono::minutes(10));
    tar.join();
    // The trailing reload falls due within one window; its listing then arrives.
    const auto settle = Clock::now() + WINDOW + std::chrono::milliseconds(200);
    gui->run_until([&] { return Clock::now() >= settle; }, WINDOW + std::chrono::seconds(1));
    gui->run_until([&] { return app.panel(LEFT).entries.size() == FILES; },
                   std::chrono::seconds(30));
  }
  gui->run_once(std::chrono::milliseconds(0));
  if (app.panel(LEFT).entries.size() != FILES) fail("the panel does not show every file");
  out.listings = listings;
  exec.reset();
  return out;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "plimbar-bench-watch-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  ::setenv("HOME", (root / "home").c_str(), 1);
  const fs::path src = root / "src";
  fs::create_directory(src);
  for (int i = 0; i < FILES; ++i)
    std::ofstream(src / ("f" + std::to_string(i) + ".txt")) << i;
  const fs::path archive = root / "files.tar";
  if (auto r = plimbar::util::run_child("tar", {"cf", archive.string(), "-C", src.string(), "."});
      !r || !r->success()) {
    fail("tar failed");
  }
  fs::remove_all(src);

  plimbar::bench::Rounds rounds;
  // The listings of the round that came nearest to (or went over) its own allowance.
  int listings = 0, allowed = 0;
  bool first_round = true;
  // Each extraction starts with the disk caught up (the previous one's data written, its
  // folder removed), and the rounds alternate which extraction goes first, so that neither
  // pays for the other's write-back.
  ::sync();
  for (int round = 0; round < plimbar::bench::rounds_or(5); ++round) {
    double plain = 0, watched = 0;
    const fs::path plain_dir = root / ("plain" + std::to_string(round));
    const fs::path target = root / ("watched" + std::to_string(round));
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        plain = extract_plain(archive, plain_dir);
        fs::remove_all(plain_dir);
      } else {
        const Watched w = extract_watched(archive, target, root / ("home" + std::to_string(round)));
        watched = w.seconds;
        const int may =
            static_cast<int>(w.seconds / std::chrono::duration<double>(WINDOW).count()) + 2;
        if (first_round || w.listings - may > listings - allowed) {
          listings = w.listings;
          allowed = may;
        }
        first_round = false;
        fs::remove_all(target);
      }
      ::sync();
    }
    rounds.add(watched, plain);
  }
  plimbar::bench::print_ratio("tar extracts 100,000 files, panel watching", "watched", "unwatched",
                              rounds, plimbar::bench::goal(1.1));
  std::printf(
      "listings of the watched folder: %d (at most %d: one per window plus one; the round "
      "nearest its limit)\n",
      listings, allowed);
  fs::remove_all(root);
  return 0;
}
