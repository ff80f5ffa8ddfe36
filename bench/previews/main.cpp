// Speed of the picture preview plugins as the viewer sees them (Render, and for icons the
// largest level, through a 32 MiB output segment), as ratios against ImageMagick decoding the
// same file to the same size (`convert F -resize WxH rgba:-`). Each line prints the plugin's
// time before convert's and ends with the ratio plugin ÷ convert (lower is better): the median
// of the per-round ratios of several rounds, ours and theirs run alternately in each round so
// that a change of load lands on both; the times are the medians of the rounds. The goal is
// printed beside it. Fixtures are made in a temporary folder and removed at the end.
// Usage: bench_previews [rounds] (default 5)
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <bench_support/bench_support.hpp>
#include <plugin_protocol/img_container.hpp>
#include <plugin_testhost/test_host.hpp>

namespace {

namespace pp = plugin_protocol;
using plimbar::bench::seconds_of;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const std::string& command) {
  plimbar::bench::run_or_exit(command, true);
}

// Sends a render operation through a fresh 32 MiB output segment; returns the size of the
// container's last entry (0 × 0 for anything else).
std::pair<std::uint32_t, std::uint32_t> render(plugin_testhost::TestHost& host, pp::Op op) {
  auto r = host.render(std::move(op));
  if (!r) std::exit(1);
  if (auto* e = std::get_if<pp::reply::Error>(&r->reply)) {
    fmt::print(stderr, "error: {}\n", e->message);
    std::exit(1);
  }
  auto c = pp::read_img_container(r->bytes);
  if (!c || c->entries.empty()) return {0, 0};
  return {c->entries.back().width, c->entries.back().height};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("plimbar-bench-previews-{}", getpid());
  std::filesystem::create_directories(dir);
  auto path = [&](const char* n) { return (dir / n).string(); };
  fmt::print("making fixtures in {}\n", dir.string());
  run("convert -size 6000x4000 plasma:fractal -quality 90 " + path("a.jpg"));
  run("convert -size 4000x3000 plasma:fractal PNG24:" + path("a.png"));
  run("convert -size 320x240 plasma:fractal -duplicate 99 -set delay 4 " + path("a.gif"));
  run("convert -size 3000x2000 plasma:fractal -quality 80 " + path("a.webp"));
  run("convert -size 2000x1500 plasma:fractal " + path("a.exr"));
  run("convert -size 2048x2048 plasma:fractal -define dds:compression=dxt5 " + path("a.dds"));
  run("convert -size 256x256 plasma:fractal PNG32:" + path("i256.png"));
  run("convert -size 48x48 plasma:fractal -depth 8 " + path("i48.png"));
  run("icotool -c -o " + path("a.ico") + " -b 32 " + path("i48.png") +
      " --raw=" + path("i256.png"));

  const std::string dir_plugins = PLIMBAR_PLUGIN_DIR;
  auto rastelle = plugin_testhost::TestHost::start(dir_plugins + "/rastelle/rastelle", {});
  auto iconlens = plugin_testhost::TestHost::start(dir_plugins + "/iconlens/iconlens", {});
  if (!rastelle || !iconlens) {
    fmt::print(stderr, "cannot start the plugins\n");
    return 1;
  }
  fmt::print("{:<6} {:>12} {:>10} {:>10} {:>6} {:>7}\n", "format", "size", "plugin s", "convert s",
             "goal", "ratio");
  for (const char* name : {"a.jpg", "a.png", "a.gif", "a.webp", "a.exr", "a.dds", "a.ico"}) {
    const std::string file = path(name);
    const bool icon = std::string(name) == "a.ico";
    auto& host = icon ? *iconlens : *rastelle;
    std::pair<std::uint32_t, std::uint32_t> size;
    const auto plugin_once = [&] {
      pp::op::Render op;
      op.file_path = file;
      size = render(host, op);
      if (icon) {
        pp::op::RenderLevel level;
        level.level = 1;
        size = render(host, level);
      }
    };
    plugin_once();  // the size convert is asked for, and a warm start for both
    const std::string target = icon ? file + "[1]" : file;
    const std::string magick = fmt::format("convert '{}' -coalesce -resize {}x{}! rgba:/dev/null",
                                           target, size.first, size.second);
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(seconds_of(plugin_once));
      theirs.push_back(seconds_of([&] { run(magick); }));
      ratios.push_back(ours.back() / theirs.back());
    }
    fmt::print("{:<6} {:>12} {:>10.3f} {:>10.3f} {:>6.2f} {:>7.2f}\n", name + 2,
               fmt::format("{}x{}", size.first, size.second), median(ours), median(theirs), 1.0,
               median(ratios));
  }
  (void)rastelle->close_and_wait();
  (void)iconlens->close_and_wait();
  std::filesystem::remove_all(dir);
  return 0;
}
