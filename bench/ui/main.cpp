// The virtual list against Qt's QListView over a string-list model (uniform row sizes), the
// widget a Qt program would otherwise use for a long list:
//   time to first paint with 100,000 rows and with none, and resident memory after each;
//   a scroll run over 1,000,000 rows (one wheel step per frame, each frame painted), in frames/s.
// Every compared line prints ours before theirs and ends with the ratio ours ÷ theirs (lower is
// better; for frame rates, theirs ÷ ours, which is our time per frame ÷ theirs), with its goal
// beside it. First paints are the medians of several paired rounds, ours then theirs, and the
// ratio is the median of the per-round ratios. Asserts nothing. Runs offscreen unless
// QT_QPA_PLATFORM says otherwise.
// Also the frame time of dragging a resizable dialog frame's edge, and the time from an alert
// record to its first painted card against QMessageBox's first paint of the same text.
// Usage: bench_ui [frames] [rounds] (defaults 2000 and 5).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QStringListModel>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui_widgets/fonts.hpp"
#include "ui_widgets/resize_frame.hpp"
#include "ui_widgets/virtual_list.hpp"
#include "views/dialogs/dialog_views.hpp"

using Clock = std::chrono::steady_clock;
using ui_widgets::CellColor;
using ui_widgets::CellWidth;
using ui_widgets::VirtualCell;
using ui_widgets::VirtualList;
using ui_widgets::VirtualListConfig;
using ui_widgets::VirtualRow;

namespace {

constexpr int WIDTH = 900;
constexpr int HEIGHT = 700;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Resident set size in KiB, from /proc/self/statm.
long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Rows shaped like a file list's: name, extension, size, date, attributes.
VirtualListConfig file_like(std::uint64_t rows) {
  VirtualListConfig c;
  c.row_count = rows;
  c.row_height = 19;
  c.text_size = 13;
  c.striped = true;
  c.cursor = 0;
  const QFont mono = ui_widgets::monospace_font();
  c.row_builder = [mono](std::uint64_t r) {
    VirtualRow row;
    row.cells.push_back({mono, QStringLiteral(" \uEA7B\u00A0file-%1").arg(r), CellWidth::fixed(300),
                         CellColor::text()});
    row.cells.push_back(
        {std::nullopt, QStringLiteral("txt"), CellWidth::fixed(80), CellColor::text()});
    row.cells.push_back({std::nullopt, QString::number(r * 37 % 100000) + QStringLiteral(" B"),
                         CellWidth::fixed(100), CellColor::text()});
    row.cells.push_back({std::nullopt, QStringLiteral("2024-03-05 14:07"), CellWidth::fixed(150),
                         CellColor::text()});
    row.cells.push_back(
        {std::nullopt, QStringLiteral("-rw-r--r--"), CellWidth::fixed(110), CellColor::text()});
    return row;
  };
  return c;
}

struct Paint {
  double ms;
  long rss_delta_kib;
};

Paint first_paint_virtual(std::uint64_t rows) {
  const long before = rss_kib();
  const auto t0 = Clock::now();
  VirtualList list;
  list.resize(WIDTH, HEIGHT);
  list.set_config(file_like(rows));
  QImage img(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  list.render(&img);
  return {ms_since(t0), rss_kib() - before};
}

Paint first_paint_qlistview(int rows) {
  const long before = rss_kib();
  const auto t0 = Clock::now();
  QStringList names;
  names.reserve(rows);
  for (int r = 0; r < rows; ++r)
    names.push_back(QStringLiteral("file-%1.txt").arg(r));
  QStringListModel model(names);
  QListView view;
  view.setUniformItemSizes(true);
  view.setModel(&model);
  view.resize(WIDTH, HEIGHT);
  QImage img(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  view.render(&img);
  return {ms_since(t0), rss_kib() - before};
}

template <typename W>
double scroll_fps(W& widget, int frames) {
  QImage img(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  const auto t0 = Clock::now();
  for (int f = 0; f < frames; ++f) {
    QWheelEvent e(QPointF(50, 50), QPointF(50, 50), QPoint(0, -57), QPoint(0, -120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &e);
    widget.render(&img);
  }
  return frames / (ms_since(t0) / 1000.0);
}

// A resizable dialog frame dragged by its right edge, one pointer step per frame, the owner
// passing each reported size back in and the window repainted: milliseconds per frame.
double resize_drag_frame_ms(int steps) {
  QWidget host;
  host.resize(1400, 1000);
  auto* frame = new ui_widgets::ResizeFrame(new QWidget, {}, &host);
  ui_widgets::ResizeFrameConfig config;
  config.width = 600;
  config.height = 500;
  config.min_width = 440;
  config.min_height = 340;
  config.grab_margin = 8;
  config.resize_factor = 2;
  config.on_resize = [&](float w, float h) {
    config.width = w;
    config.height = h;
    frame->set_config(config);
  };
  frame->set_config(config);
  host.show();
  QWidget* content = frame->content();
  QImage target(host.size(), QImage::Format_ARGB32_Premultiplied);
  const QPointF edge(frame->width() - 2, 100);
  QMouseEvent press(QEvent::MouseButtonPress, edge, content->mapToGlobal(edge), Qt::LeftButton,
                    Qt::LeftButton, {});
  QApplication::sendEvent(content, &press);
  const auto t0 = Clock::now();
  for (int i = 1; i <= steps; ++i) {
    const QPointF at = edge + QPointF(i % 200, 0);
    QMouseEvent move(QEvent::MouseMove, at, content->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(content, &move);
    host.render(&target);
  }
  return ms_since(t0) / steps;
}

const plimbar::app::dlg::Alert ALERT{"Files not modified",
                                     "/home/user/a.txt: permission denied\n"
                                     "/home/user/b.txt: not found: /home/user/b.txt"};

// The median and the slowest of `runs` timings of `once`.
struct Spread {
  double median = 0;
  double max = 0;
};
template <class F>
Spread spread(int runs, F once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i)
    ms.push_back(once());
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// From the alert record to its card painted on a shown dialog layer: the view built through the
// same call the window makes, laid out, shown and grabbed.
double alert_card_first_paint_ms() {
  QWidget layer;
  layer.resize(WIDTH, HEIGHT);
  auto* layout = new QVBoxLayout(&layer);
  layer.show();
  QApplication::processEvents();
  const auto t0 = Clock::now();
  QWidget* card = plimbar::views::dialogs::dialog_view(&layer, plimbar::app::Dialog{ALERT}, {},
                                                       [](plimbar::app::DialogMessage) {});
  layout->addWidget(card, 0, Qt::AlignCenter);
  card->show();
  const QPixmap painted = layer.grab();
  const double ms = ms_since(t0);
  if (painted.isNull()) std::abort();
  return ms;
}

// The same text in Qt's own message box, shown and grabbed.
double message_box_first_paint_ms() {
  const auto t0 = Clock::now();
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(ALERT.title),
                  QString::fromStdString(ALERT.body), QMessageBox::Ok);
  box.show();
  const QPixmap painted = box.grab();
  const double ms = ms_since(t0);
  if (painted.isNull()) std::abort();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  QApplication app(argc, argv);
  ui_widgets::load_embedded_fonts();
  first_paint_virtual(10);  // warm the fonts and the paint engine for both sides

  fmt::print("first paint, {}x{} px\n", WIDTH, HEIGHT);
  // Ours and theirs alternately: medians of the times and of the per-round ratios, and the last
  // round's memory.
  struct PaintPair {
    Paint ours, theirs;
    double ours_ms, theirs_ms, ratio;
  };
  const auto paint_pair = [&](std::uint64_t rows) {
    PaintPair p{};
    std::vector<double> o, t, r;
    for (int i = 0; i < rounds; ++i) {
      p.ours = first_paint_virtual(rows);
      p.theirs = first_paint_qlistview(static_cast<int>(rows));
      o.push_back(p.ours.ms);
      t.push_back(p.theirs.ms);
      r.push_back(p.ours.ms / p.theirs.ms);
    }
    p.ours_ms = median(o);
    p.theirs_ms = median(t);
    p.ratio = median(r);
    return p;
  };
  const PaintPair empty = paint_pair(0);
  fmt::print(
      "  0 rows:       virtual list {:8.2f} ms  QListView {:8.2f} ms  (goal 1.00) ratio {:.2f}\n",
      empty.ours_ms, empty.theirs_ms, empty.ratio);
  const PaintPair full = paint_pair(100000);
  fmt::print(
      "  100,000 rows: virtual list {:8.2f} ms  QListView {:8.2f} ms  (goal 1.00) ratio {:.2f}\n",
      full.ours_ms, full.theirs_ms, full.ratio);
  fmt::print("resident memory added by 100,000 rows: virtual list {} KiB, QListView {} KiB\n",
             full.ours.rss_delta_kib, full.theirs.rss_delta_kib);
  fmt::print("resident memory of the process now: {} KiB\n", rss_kib());

  VirtualList list;
  list.resize(WIDTH, HEIGHT);
  list.set_config(file_like(1000000));
  QStringList names;
  names.reserve(1000000);
  for (int r = 0; r < 1000000; ++r)
    names.push_back(QStringLiteral("file-%1.txt").arg(r));
  QStringListModel model(names);
  QListView view;
  view.setUniformItemSizes(true);
  view.setModel(&model);
  view.resize(WIDTH, HEIGHT);
  // Paired rounds, in turns first; each round scrolls on from where the last one stopped.
  std::vector<double> v_all, q_all, r_all;
  const auto built_before = list.rows_built();
  for (int round = 0; round < rounds; ++round) {
    double v = 0, q = 0;
    if (round % 2 == 0) {
      v = scroll_fps(list, frames);
      q = scroll_fps(view, frames);
    } else {
      q = scroll_fps(view, frames);
      v = scroll_fps(list, frames);
    }
    v_all.push_back(v);
    q_all.push_back(q);
    r_all.push_back(q / v);  // our frame time over theirs
  }
  const double rows_per_frame =
      static_cast<double>(list.rows_built() - built_before) / static_cast<double>(rounds * frames);
  fmt::print(
      "scroll over 1,000,000 rows, {} frames, median of {} rounds: virtual list {:.0f} frames/s "
      "({:.1f} rows built per frame), QListView {:.0f} frames/s, (goal 1.00) ratio {:.2f}\n",
      frames, rounds, median(v_all), rows_per_frame, median(q_all), median(r_all));
  const double drag_ms = resize_drag_frame_ms(500);
  fmt::print(
      "resizable dialog frame, edge drag: {:.3f} ms per frame, one frame 16 ms, (goal 1.00) "
      "ratio {:.2f}\n",
      drag_ms, drag_ms / 16.0);

  const double card_cold = alert_card_first_paint_ms();
  const double box_cold = message_box_first_paint_ms();
  const Spread card = spread(50, alert_card_first_paint_ms);
  const Spread box = spread(50, message_box_first_paint_ms);
  fmt::print(
      "alert record to first painted card: first {:.2f} ms, then median {:.2f} ms, slowest "
      "{:.2f} ms, one frame 16 ms, (goal 1.00) ratio {:.2f}\n",
      card_cold, card.median, card.max, card.median / 16.0);
  fmt::print(
      "alert card against QMessageBox: card median {:.2f} ms (first {:.2f} ms), QMessageBox "
      "median {:.2f} ms (first {:.2f} ms), (no goal) ratio {:.2f}\n",
      card.median, card_cold, box.median, box_cold, card.median / box.median);
  return 0;
}
