// Prints how much slower `tar` extracts 100,000 files into a watched folder than into an
// unwatched one, and how many listings the watched panel made. The panel reloads as the
// application's throttle allows: the first change at once, then at most one trailing reload per
// window (1 second here, so that a run of a few seconds sees several windows).
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/watch.hpp"
#include "util/child_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 100'000;
constexpr auto WINDOW = std::chrono::seconds(1);

std::size_t list(const fs::path& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (::readdir(d))
      ++n;
    ::closedir(d);
  }
  return n;
}

double extract(const fs::path& archive, const fs::path& into) {
  fs::create_directory(into);
  const auto start = Clock::now();
  auto r = plimbar::util::run_child("tar", {"xf", archive.string(), "-C", into.string()});
  if (!r || !r->success()) {
    std::fprintf(stderr, "tar failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The panel side: reloads (lists the folder) as the throttle allows, on its own thread.
struct Panel {
  fs::path dir;
  std::mutex m;
  std::condition_variable cv;
  bool changed = false, stop = false;
  int listings = 0;
  std::thread worker;

  explicit Panel(fs::path d) : dir(std::move(d)) {
    worker = std::thread([this] { run(); });
  }
  void notify() {
    std::lock_guard lock(m);
    changed = true;
    cv.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(m);
      stop = true;
      cv.notify_one();
    }
    worker.join();
  }
  void run() {
    std::optional<Clock::time_point> last;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return changed || stop; });
      if (!changed && stop) return;
      changed = false;
      if (last && Clock::now() - *last < WINDOW) {
        // Pending: one trailing reload at the end of the window.
        cv.wait_until(lock, *last + WINDOW, [&] { return stop; });
        changed = false;
      }
      last = Clock::now();
      lock.unlock();
      list(dir);
      lock.lock();
      ++listings;
    }
  }
};

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "plimbar-bench-watch-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path src = root / "src";
  fs::create_directory(src);
  for (int i = 0; i < FILES; ++i)
    std::ofstream(src / ("f" + std::to_string(i) + ".txt")) << i;
  const fs::path archive = root / "files.tar";
  if (auto r = plimbar::util::run_child("tar", {"cf", archive.string(), "-C", src.string(), "."});
      !r || !r->success()) {
    std::fprintf(stderr, "tar failed\n");
    return 1;
  }
  fs::remove_all(src);

  double plain = 0, watched = 0;
  int listings = 0;
  for (int round = 0; round < 2; ++round) {
    plain += extract(archive, root / ("plain" + std::to_string(round)));
    const fs::path target = root / ("watched" + std::to_string(round));
    fs::create_directory(target);
    Panel panel(target);
    double t = 0;
    {
      plimbar::app::watch::FolderWatcher watcher(target.string(), [&] { panel.notify(); });
      t = extract(archive, target);
      std::this_thread::sleep_for(WINDOW + std::chrono::milliseconds(200));
    }
    panel.finish();
    watched += t;
    listings = std::max(listings, panel.listings);
    fs::remove_all(root / ("plain" + std::to_string(round)));
    fs::remove_all(target);
  }
  const double seconds = watched / 2;
  const int allowed = static_cast<int>(seconds / std::chrono::duration<double>(WINDOW).count()) + 2;
  std::printf("extract %d files: unwatched %.2f s, watched %.2f s, ratio %.3f (goal <= 1.1)\n",
              FILES, plain / 2, seconds, watched / plain);
  std::printf("listings of the watched folder: %d (at most %d: one per window plus one)\n",
              listings, allowed);
  fs::remove_all(root);
  return 0;
}
