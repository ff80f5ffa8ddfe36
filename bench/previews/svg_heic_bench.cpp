// svgleam and heiclens through the real plugins, as the viewer drives them (render into a
// fresh 32 MiB output segment and copy the result out), against ImageMagick decoding the same
// file to the same size (`convert F -resize WxH rgba:-`) and, for SVG, rsvg-convert too.
//   SVG: a drawing of 400 curved paths with gradients and partial opacity and a blurred group,
//   1600 × 1200; no text, which ImageMagick's own SVG renderer cannot set without its fonts.
//   ImageMagick takes tens of seconds on it and is timed once.
//   HEIC: a 12 Mpx picture (4032 × 3024) made by heif-enc; heiclens answers its table and
//   then its largest level, 2016 × 1512 (the full size is above the 8,000,000-pixel budget).
// Each time is the median of five runs (ImageMagick's SVG: one run); each line prints the
// plugin's time before the tool's and ends with the ratio plugin ÷ tool (lower is better),
// with the goal beside it.
// Usage: bench_previews_svg_heic
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <bench_support/bench_support.hpp>
#include <plugin_protocol/img_container.hpp>
#include <plugin_testhost/test_host.hpp>

namespace {

namespace pp = plugin_protocol;
using plimbar::bench::run_or_exit;
using plimbar::bench::seconds_of;
using plugin_testhost::TestHost;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

TestHost start(const char* exe) {
  auto host = TestHost::start(exe, {});
  if (!host) fail(host.error());
  return std::move(*host);
}

// One exchange; stops the program unless it answered a container.
pp::ImgContainer exchange(TestHost& host, pp::Op op) {
  auto r = host.render(std::move(op));
  if (!r) fail(r.error());
  if (!std::holds_alternative<pp::reply::Rendered>(r->reply))
    fail("plugin error: " + plugin_testhost::error_of(r->reply).message);
  auto c = pp::read_img_container(r->bytes);
  if (!c) fail("not a container");
  return std::move(*c);
}

// The median of `runs` timings of `body` in seconds.
double median_seconds_of(const std::function<void()>& body, int runs = 5) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(seconds_of(body));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const std::string& what, const std::string& plugin, double ours,
            const std::string& tool, double theirs) {
  fmt::print("{:<34} {:<9} {:7.3f} s   {:<14} {:7.3f} s   (goal 1.00) ratio {:5.2f}\n", what,
             plugin, ours, tool, theirs, ours / theirs);
}

std::string complex_svg() {
  std::mt19937 rng(42);
  auto r = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string s =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="1200" viewBox="0 0 1600 1200">
<defs>
  <linearGradient id="a" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f80"/><stop offset="1" stop-color="#08f" stop-opacity="0.4"/></linearGradient>
  <radialGradient id="b"><stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="#0a4" stop-opacity="0"/></radialGradient>
  <filter id="blur"><feGaussianBlur stdDeviation="6"/></filter>
</defs>
<rect width="1600" height="1200" fill="url(#a)"/>
)svg";
  for (int i = 0; i < 400; ++i)
    s += fmt::format(
        R"(<path d="M{} {} C{} {} {} {} {} {} S{} {} {} {}" fill="{}" fill-opacity="0.{}" stroke="#{:06x}" stroke-width="{}"/>)"
        "\n",
        r(1600), r(1200), r(1600), r(1200), r(1600), r(1200), r(1600), r(1200), r(1600), r(1200),
        r(1600), r(1200), i % 3 == 0 ? "url(#b)" : fmt::format("#{:06x}", rng() & 0xFFFFFF),
        1 + r(9), rng() & 0xFFFFFF, 1 + r(4));
  s += R"svg(<g filter="url(#blur)" opacity="0.7">)svg";
  for (int i = 0; i < 40; ++i)
    s += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="#{:06x}"/>)", r(1600), r(1200),
                     10 + r(90), rng() & 0xFFFFFF);
  return s + "</g>\n</svg>\n";
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "previews-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  {
    const auto svg = dir / "complex.svg";
    std::ofstream(svg) << complex_svg();
    auto host = start(SVGLEAM_EXE);
    exchange(host, pp::op::Render{"", 0, "", 0, svg.string()});  // builds the font database
    const double ours = median_seconds_of([&] {
      auto c = exchange(host, pp::op::Render{"", 0, "", 0, svg.string()});
      if (c.entries.at(0).width != 1600) fail("unexpected size");
    });
    const double magick = median_seconds_of(
        [&] {
          run_or_exit(
              fmt::format("convert '{}' -resize 1600x1200 rgba:- >/dev/null", svg.string()));
        },
        1);
    // To standard output: rsvg-convert refuses to write to /dev/null by name.
    const double rsvg = median_seconds_of([&] {
      run_or_exit(fmt::format("rsvg-convert -w 1600 -h 1200 '{}' >/dev/null", svg.string()));
    });
    report("SVG 1600x1200, 400 paths", "svgleam", ours, "convert", magick);
    report("", "", ours, "rsvg-convert", rsvg);
  }

  {
    const auto png = dir / "photo.png";
    const auto heic = dir / "photo.heic";
    run_or_exit(fmt::format("convert -size 4032x3024 plasma:fractal -seed 7 -depth 8 'PNG24:{}'",
                            png.string()));
    run_or_exit(fmt::format("heif-enc -q 70 -o '{}' '{}' >/dev/null", heic.string(), png.string()));
    auto host = start(HEICLENS_EXE);
    const double ours = median_seconds_of([&] {
      auto table = exchange(host, pp::op::Render{"", 0, "", 0, heic.string()});
      const auto largest = static_cast<std::uint32_t>(table.entries.size() - 1);
      auto level = exchange(host, pp::op::RenderLevel{largest, "", 0});
      if (level.entries.at(0).width != 2016) fail("unexpected level size");
    });
    const double magick = median_seconds_of([&] {
      run_or_exit(fmt::format("convert '{}' -resize 2016x1512 rgba:- >/dev/null", heic.string()));
    });
    report("HEIC 4032x3024 to 2016x1512", "heiclens", ours, "convert", magick);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
