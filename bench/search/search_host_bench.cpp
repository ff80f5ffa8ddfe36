// Times a name search with many hits on one generated tree: the worker alone (its output read
// and thrown away), the whole road of the program (the search host's stream, the update step
// and the search dialog's state taking every hit), the same road with the dialog's view brought
// up to date after every update step as the window does (offscreen, nothing painted), and
// `find -name`. Prints the ratios, each ours ÷ theirs and the median of the rounds' own ratios;
// the goal is host road ÷ worker alone <= 1.2. Also prints the
// longest single update step, which runs on the GUI thread while hits arrive.
//
//   search_host_bench [--hits N] [--runs R] [--worker PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QWidget>

#include "app/app_state.hpp"
#include "search_host/search_host.hpp"
#include "views/dialogs/dialog_views.hpp"

#include <bench_support/ratio.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sh = plimbar::search_host;
namespace app = plimbar::app;
namespace bench = plimbar::bench;
using Clock = std::chrono::steady_clock;

struct Config {
  std::size_t hits = 100000;
  int runs = bench::rounds_or(5);
  std::string worker = SEARCH_BIN;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `hits` empty files named *.hit in folders of 1000, and as many *.other files beside them.
void make_tree(const fs::path& root, std::size_t hits) {
  for (std::size_t i = 0; i < hits; ++i) {
    const fs::path folder = root / fmt::format("d{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    for (const char* ext : {".hit", ".other"}) {
      const std::string name = (folder / fmt::format("f{:06}{}", i, ext)).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + name);
      ::close(fd);
    }
  }
}

sh::SearchRequest request_for(const Config& c, const fs::path& root) {
  sh::SearchRequest r;
  r.worker = c.worker;
  r.mask = "*.hit";
  r.root = root;
  return r;
}

// The worker on its own: request written as the host writes it, output read to its end.
std::size_t run_worker_alone(const Config& c, const fs::path& root) {
  auto written = sh::write_temp_manifest("plimbar-search-",
                                         sh::search_request_document(request_for(c, root), {}));
  if (!written) throw std::runtime_error("manifest: " + written.error());
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string manifest = written->second.string();
  std::vector<char*> argv = {const_cast<char*>(c.worker.c_str()), const_cast<char*>("--manifest"),
                             const_cast<char*>(manifest.c_str()), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, c.worker.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err != 0) throw std::runtime_error("spawn failed");
  std::size_t lines = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto n = ::read(out_pipe[0], buf.data(), buf.size());
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  ::close(out_pipe[0]);
  ::close(in_pipe[1]);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(written->first, ec);
  return lines;
}

// The program's road: the host's stream on its own thread, every batch handed over to this
// thread and taken in by the update step into an open search dialog.
struct HostRun {
  std::size_t results = 0;
  double longest_update = 0;
  double view_setup = 0;  // building the open dialog's view before the search: not timed
};

// The open dialog's view, followed after each update step the way the window follows it: in
// place where it can, else built anew from the state.
class DialogView {
 public:
  explicit DialogView(const app::Dialog& dialog) { build(dialog); }
  ~DialogView() { delete view_; }
  void sync(const app::Dialog& dialog) {
    if (!plimbar::views::dialogs::update_dialog_view(view_, dialog)) build(dialog);
  }

 private:
  void build(const app::Dialog& dialog) {
    delete view_;
    view_ = plimbar::views::dialogs::dialog_view(&parent_, dialog, {}, [](app::DialogMessage) {});
  }
  QWidget parent_;
  QWidget* view_ = nullptr;
};

HostRun run_through_host(const Config& c, const fs::path& root, bool with_view) {
  app::App state;
  state.dialogs.current = app::dlg::Search{};
  std::get<app::dlg::Search>(*state.dialogs.current).status = app::search_status::Running{};
  state.search.active = 7;
  std::optional<DialogView> view;
  double view_setup = 0;
  if (with_view) {
    const auto start = Clock::now();
    view.emplace(*state.dialogs.current);
    view_setup = seconds_since(start);
  }
  auto task = sh::search_event_stream<app::AppMessage>(
      request_for(c, root), 7, [](sh::SearchEventBatch b) -> app::AppMessage {
        return app::msg::SearchEvent{b.search_id, std::move(b.events), std::move(b.credit)};
      });
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<app::AppMessage> queue;
  bool ended = false;
  std::thread stream([&] {
    plimbar::runtime::Emitter<app::AppMessage> sink(
        [&](app::AppMessage m) {
          std::lock_guard lock(mutex);
          queue.push_back(std::move(m));
          ready.notify_one();
        },
        [] { return false; });
    task.stream_body()(sink);
    std::lock_guard lock(mutex);
    ended = true;
    ready.notify_one();
  });
  HostRun out;
  out.view_setup = view_setup;
  for (;;) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty() || ended; });
    if (queue.empty()) break;
    app::AppMessage m = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    const auto start = Clock::now();
    app::AppTask next = state.update(std::move(m));
    if (view) view->sync(*state.dialogs.current);
    out.longest_update = std::max(out.longest_update, seconds_since(start));
  }
  stream.join();
  out.results = std::get<app::dlg::Search>(*state.dialogs.current).results.size();
  return out;
}

double time_find(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -name '*.hit' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("find failed");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  Config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--hits")
      c.hits = std::stoul(argv[i + 1]);
    else if (key == "--runs")
      c.runs = std::stoi(argv[i + 1]);
    else if (key == "--worker")
      c.worker = argv[i + 1];
  }
  std::string tmpl = (fs::temp_directory_path() / "plimbar-search-host-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  int status = 0;
  try {
    fmt::print("tree: {} hits and as many other files in {}\n", c.hits, root.string());
    make_tree(root, c.hits);
    std::vector<double> worker, host, viewed, find;
    double longest = 0, longest_viewed = 0;
    for (int r = 0; r < c.runs; ++r) {
      auto start = Clock::now();
      const std::size_t lines = run_worker_alone(c, root);
      worker.push_back(seconds_since(start));
      start = Clock::now();
      const HostRun run = run_through_host(c, root, false);
      host.push_back(seconds_since(start));
      longest = std::max(longest, run.longest_update);
      start = Clock::now();
      const HostRun with_view = run_through_host(c, root, true);
      viewed.push_back(seconds_since(start) - with_view.view_setup);
      longest_viewed = std::max(longest_viewed, with_view.longest_update);
      find.push_back(time_find(root));
      if (run.results != c.hits || with_view.results != c.hits || lines < c.hits)
        throw std::runtime_error(
            fmt::format("expected {} hits, worker printed {} lines and the "
                        "dialog holds {} ({} with its view)",
                        c.hits, lines, run.results, with_view.results));
    }
    // Each line pairs the rounds of two roads: the median of their ratios, ours ÷ theirs.
    auto pair = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
      bench::Rounds r;
      for (std::size_t i = 0; i < ours.size(); ++i)
        r.add(ours[i], theirs[i]);
      return r;
    };
    bench::print_ratio("name search, host road", "host", "worker", pair(host, worker),
                       bench::goal(1.2));
    bench::print_ratio("name search, host road with the view", "host+view", "worker",
                       pair(viewed, worker), bench::NO_GOAL);
    bench::print_ratio("name search, host road", "host", "find -name", pair(host, find),
                       bench::NO_GOAL);
    bench::print_ratio("name search, worker alone", "worker", "find -name", pair(worker, find),
                       bench::NO_GOAL);
    fmt::print("longest update   {:8.2f} ms (one batch taken into the dialog)\n", longest * 1e3);
    fmt::print("longest + view   {:8.2f} ms (the same with the view following)\n",
               longest_viewed * 1e3);
  } catch (const std::exception& e) {
    fmt::print(stderr, "search_host_bench: {}\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
