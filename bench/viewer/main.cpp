// Offscreen runs of the viewer's text and hex views and its find engine:
//   first hex paint of a 10 GiB sparse file, from mapping to the grabbed window, against a 4 KiB
//   file of zeros, which fills the same window (within 1.25: opening does not depend on the
//   size), and against a 1-byte file, one row (no goal); the resident memory each adds;
//   hex frame times of PageDown, End and a thumb drag on it (each should stay within 16 ms);
//   a text file (default 1 GiB) from mapping to the painted last line after End, against
//   `wc -l` on the same file (within 2);
//   the search over it against `grep -c`: -F and -F -i in LC_ALL=C, -i in C.UTF-8 for the
//   Unicode search.
// Every compared line prints ours before theirs and ends with the ratio ours ÷ theirs (lower is
// better) with its goal beside it: the median of the per-round ratios of several rounds (ours
// and theirs alternately in each round); the times are the medians of the rounds.
// Asserts nothing. Usage: bench_viewer [text MiB] [rounds] (defaults 1024 and 5).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include "bench_support/ratio.hpp"
#include "source.hpp"
#include "text_scan/find_engine.hpp"
#include "ui_widgets/fonts.hpp"
#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_text.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The tool's output goes through a pipe: grep stops at its first match when its output is
// /dev/null, which would time a different job.
double run_ms(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system((command + " 2>/dev/null | cat >/dev/null").c_str()) == -1) return -1;
  return ms_since(t0);
}

struct Paint {
  double ms;
  long rss_growth_kib;
};

Paint first_hex_paint(const std::string& path) {
  const long before = rss_kib();
  const auto t0 = Clock::now();
  auto bytes = plimbar::viewer::map_local_file(path);
  if (!bytes) {
    fmt::print("map {}: {}\n", path, bytes.error());
    std::exit(1);
  }
  ui_widgets::VirtualHex hex;
  hex.resize(900, 700);
  hex.set_bytes(*bytes);
  (void)hex.grab();
  return {ms_since(t0), rss_kib() - before};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of ours, theirs and ours ÷ theirs over `rounds` paired rounds.
struct Paired {
  double ours, theirs, ratio;
};
template <class Ours, class Theirs>
Paired paired(int rounds, Ours&& ours, Theirs&& theirs) {
  std::vector<double> o, t, r;
  for (int i = 0; i < rounds; ++i) {
    o.push_back(ours());
    t.push_back(theirs());
    r.push_back(o.back() / std::max(t.back(), 0.01));
  }
  return {median(o), median(t), median(r)};
}

double frame_ms(QWidget& w) {
  const auto t0 = Clock::now();
  (void)w.grab();
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ui_widgets::load_embedded_fonts();
  const long text_mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-viewer-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  const auto sparse = dir / "sparse.bin";
  const auto page = dir / "page.bin";
  const auto tiny = dir / "tiny.bin";
  const auto text = dir / "text.txt";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t{10} << 30) != 0) return 1;
    ::close(fd);
    // The same zeros as the sparse file's, written: only the size differs.
    std::ofstream(page, std::ios::binary) << std::string(4096, '\0');
    std::ofstream(tiny) << "x";
  }
  // Fonts and caches warm, and every file's pages in the page cache, as the 4 KiB file's are
  // once written: the first read of the sparse file fills its read-ahead window with zeros.
  for (const auto& path : {tiny, page, sparse})
    (void)first_hex_paint(path.string());
  const auto paint_seconds = [](const std::filesystem::path& path, Paint& out) {
    out = first_hex_paint(path.string());
    return out.ms / 1e3;
  };
  Paint big{}, same_window{}, small{};
  const plimbar::bench::Rounds against_page = plimbar::bench::duel(
      rounds, [&] { return paint_seconds(sparse, big); },
      [&] { return paint_seconds(page, same_window); });
  plimbar::bench::print_ratio("first hex paint: 10 GiB sparse vs 4 KiB", "sparse", "4 KiB",
                              against_page, plimbar::bench::goal(1.25));
  const plimbar::bench::Rounds against_byte = plimbar::bench::duel(
      rounds, [&] { return paint_seconds(sparse, big); },
      [&] { return paint_seconds(tiny, small); });
  plimbar::bench::print_ratio("first hex paint: 10 GiB sparse vs 1 byte", "sparse", "1 byte",
                              against_byte, plimbar::bench::NO_GOAL);
  fmt::print("resident growth: 10 GiB sparse {} KiB, 4 KiB {} KiB, 1 byte {} KiB\n",
             big.rss_growth_kib, same_window.rss_growth_kib, small.rss_growth_kib);

  {
    auto bytes = plimbar::viewer::map_local_file(sparse.string());
    ui_widgets::VirtualHex hex;
    hex.resize(900, 700);
    hex.set_bytes(*bytes);
    (void)hex.grab();
    double worst_page = 0;
    for (int i = 0; i < 200; ++i) {
      hex.handle_key(Qt::Key_PageDown, {});
      worst_page = std::max(worst_page, frame_ms(hex));
    }
    hex.handle_key(Qt::Key_End, {});
    const double end = frame_ms(hex);
    double worst_drag = 0;
    const QPointF track(hex.width() - 6, 0);
    QMouseEvent press(QEvent::MouseButtonPress, track + QPointF(0, 350), track + QPointF(0, 350),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&hex, &press);
    for (int y = 0; y < 700; y += 7) {
      QMouseEvent move(QEvent::MouseMove, QPointF(track.x(), y), QPointF(track.x(), y),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&hex, &move);
      worst_drag = std::max(worst_drag, frame_ms(hex));
    }
    fmt::print(
        "hex frames on 10 GiB: PageDown worst {:.2f} ms, End {:.2f} ms, thumb drag worst "
        "{:.2f} ms (goal 16)\n",
        worst_page, end, worst_drag);
  }

  {
    std::ofstream out(text, std::ios::binary);
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i)
      block += fmt::format("{:08} the quick brown fox jumps over the lazy dog Ünïcödé\n", i);
    for (long i = 0; i < text_mib; ++i)
      out << block;
  }
  run_ms("sync");                  // written back, as a file that a user opens usually is
  run_ms("cat " + text.string());  // page cache warm for both sides
  {
    auto bytes = plimbar::viewer::map_local_file(text.string());
    double indexed = 0;
    const auto to_last_line = [&] {
      const auto t0 = Clock::now();
      auto mapped = plimbar::viewer::map_local_file(text.string());
      ui_widgets::VirtualText view;
      view.resize(900, 700);
      view.set_bytes(*mapped);
      indexed = ms_since(t0);
      view.handle_key(Qt::Key_End, {});
      (void)view.grab();
      return ms_since(t0);
    };
    const Paired last =
        paired(rounds, to_last_line, [&] { return run_ms("wc -l " + text.string()); });
    fmt::print("text: mapped and indexed in {:.0f} ms, last line painted {:.0f} ms later\n",
               indexed, last.ours - indexed);
    fmt::print("text {} MiB to the last line: {:.0f} ms, wc -l {:.0f} ms, (goal 2) ratio {:.2f}\n",
               text_mib, last.ours, last.theirs, last.ratio);
    const struct {
      const char* name;
      std::string query;
      bool case_sensitive, unicode;
      std::string grep;
    } searches[] = {
        // One line in ten thousand, so both sides scan rather than report.
        {"exact", "0777 the", true, false, "LC_ALL=C grep -c -F '0777 the' "},
        {"ASCII -i", "0777 THE", false, false, "LC_ALL=C grep -c -F -i '0777 THE' "},
        {"Unicode -i", "0777 THE", false, true, "LC_ALL=C.UTF-8 grep -c -i '0777 THE' "},
    };
    for (const auto& s : searches) {
      std::size_t hits = 0;
      const Paired p = paired(
          rounds,
          [&] {
            const auto s0 = Clock::now();
            hits = text_scan::find_matches(**bytes, s.query, s.case_sensitive, s.unicode).size();
            return ms_since(s0);
          },
          [&] { return run_ms(s.grep + text.string()); });
      fmt::print("search {}: {:.0f} ms ({} hits, cap {}), grep {:.0f} ms, (goal 1) ratio {:.2f}\n",
                 s.name, p.ours, hits, text_scan::MATCH_CAP, p.theirs, p.ratio);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
