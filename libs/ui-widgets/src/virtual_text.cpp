/*
 * Shows a byte buffer as monospaced lines with a line-number gutter, a mouse selection, match
 * highlights and two scrollbars. Replacing the buffer rebuilds a line index, which scans for line
 * feeds, on several threads when the buffer is large, and stores just a sparse set of line starts.
 * Painting looks up the first visible line there, then walks from line to line and decodes just
 * the columns in view. The selection keeps the order in which the mouse made it and is sorted on a
 * copy for painting and copying. Index and selection hold for one buffer alone, so both are
 * renewed when it changes.
 */
#include "ui_widgets/virtual_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <plimbar/utf8.hpp>
#include "text_scan/line_feeds.hpp"
#include "ui_widgets/fonts.hpp"
#include "ui_widgets/virtual_list.hpp"

namespace ui_widgets {

namespace {

// The gutter's background and its line numbers.
struct GutterColors {
  Rgba background, numbers;
};

GutterColors gutter_colors(bool dark) {
  if (dark) return {{0.11f, 0.11f, 0.16f, 1}, {0.4f, 0.4f, 0.55f, 1}};
  return {{0.93f, 0.93f, 0.95f, 1}, {0.45f, 0.45f, 0.5f, 1}};
}

constexpr Rgba HIT_CURRENT{1.0f, 0.5f, 0.1f, 0.35f};
constexpr Rgba HIT_OTHER{0.95f, 0.85f, 0.2f, 0.2f};

const char* find_lf(std::string_view bytes, std::uint64_t from) {
  // Callers may pass a position just past a final line feed, which is the buffer's end; that
  // counts as no further feed.
  if (from >= bytes.size()) return nullptr;
  return static_cast<const char*>(std::memchr(bytes.data() + from, '\n', bytes.size() - from));
}

// Zero still takes one digit, so an empty buffer keeps a gutter one digit wide.
int decimal_digits(std::uint64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Columns [from, to) of a line decoded, walking the characters before `from` without keeping
// them, so a line of any length costs only its visible part.
QString decode_columns(std::string_view line, std::uint64_t from, std::uint64_t to) {
  // Columns count characters, not bytes: in a line of "é" followed by "x", column 1 starts at byte
  // 2. A range that runs past the line's end simply stops there.
  std::size_t pos = 0;
  std::uint64_t col = 0;
  while (col < from && pos < line.size()) {
    pos += plimbar::utf8_unit_length(line, pos);
    ++col;
  }
  std::string out;
  while (col < to && pos < line.size()) {
    const auto c = plimbar::utf8_decode(line, pos);
    plimbar::append_utf8(out, c.ch);
    pos += c.length;
    ++col;
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

// Maps the pages of a window of a file mapping in one call: a fresh mapping otherwise takes one
// page fault per few pages, which measured ten times the cost of the scan itself. Does nothing
// for memory that is not page-aligned or not a mapping.
void prefault(std::string_view bytes, std::uint64_t from, std::uint64_t len) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned address, so the start is rounded down by masking: with 4096-byte
  // pages, 10000 becomes 8192. The mask works because page sizes are powers of two.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data() + from) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + from + len);
  // The result is ignored because this just saves time; if the call fails, the scan takes the page
  // faults itself.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

}  // namespace

namespace {

// The running state of one part of a line table being built: every line feed ends a line, and
// one that is not the last byte of the buffer starts the next. `count` numbers the lines this
// part started; the first part starts with the buffer's first line, at 0.
struct LineScan {
  std::vector<std::uint64_t> kept;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t longest = 0;
  std::uint64_t start = 0;  // of the current line; for a later part at first the part's start
  std::optional<std::uint64_t> first_feed;

  void line_feed(std::uint64_t at) {
    if (!first_feed) first_feed = at;
    // In a later part the first feed is measured from the part's start and may come out too short.
    // That does no harm to a maximum, and build adds the true length from first_feed.
    longest = std::max(longest, at - start);
    start = at + 1;
    // A feed in the last byte ends a line without starting one, so "a\nb\n" has two lines, not
    // three.
    if (start >= size) return;
    // At this point count is the new line's number within the part, so a part that starts any line
    // always keeps its first one. line_start relies on that.
    if (count % LineIndex::LINE_STRIDE == 0) kept.push_back(start);
    ++count;
  }
};

void scan_part(std::string_view bytes, std::uint64_t from, std::uint64_t to, LineScan& scan) {
  constexpr std::uint64_t WINDOW = 8 << 20;
  for (std::uint64_t at = from; at < to; at += WINDOW) {
    const std::uint64_t len = std::min<std::uint64_t>(WINDOW, to - at);
    // Done one window at a time, so pages are brought in shortly before they are read rather than
    // for the whole part at once.
    prefault(bytes, at, len);
    text_scan::for_each_line_feed(bytes.data(), at, at + len,
                                  [&scan](std::uint64_t lf) { scan.line_feed(lf); });
  }
}

// Parts a buffer is read in: one below 64 MiB (a single thread is quick enough there), else up
// to one per processor with at least 32 MiB each. A scan waits on memory far more than it
// computes, and several threads draw on it at once.
std::size_t index_parts(std::uint64_t size) {
  constexpr std::uint64_t MIN_PARALLEL = 64 << 20, MIN_PART = 32 << 20;
  if (size < MIN_PARALLEL) return 1;
  // hardware_concurrency may return 0 when the number is unknown, which is taken as one processor.
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  // At most 8 parts, however many processors there are. With 16 of them, 100 MiB gives 100 / 32 =
  // 3 parts and 1 GiB gives 8.
  return static_cast<std::size_t>(std::min<std::uint64_t>({cores, 8, size / MIN_PART}));
}

}  // namespace

void LineIndex::build(std::string_view bytes) {
  kept_.clear();
  parts_.clear();
  count_ = 0;
  longest_ = 0;
  if (bytes.empty()) return;
  const std::size_t n = index_parts(bytes.size());
  // Sized once and never grown, because the threads hold references to its elements.
  std::vector<LineScan> scans(n);
  std::vector<std::thread> threads;
  const std::uint64_t step = bytes.size() / n;
  for (std::size_t i = 0; i < n; ++i) {
    // The last part takes the remainder of the division: 100 bytes in three parts would be 0 to
    // 33, 33 to 66 and 66 to 100.
    const std::uint64_t from = i * step, to = i + 1 == n ? bytes.size() : from + step;
    LineScan& scan = scans[i];
    scan.size = bytes.size();
    scan.start = from;
    if (i == 0) {
      scan.kept.push_back(0);
      scan.count = 1;
      scan_part(bytes, from, to, scan);
    } else {
      threads.emplace_back([&bytes, from, to, &scan] { scan_part(bytes, from, to, scan); });
    }
  }
  // The scans may be read only after every thread has finished; joining here also keeps the
  // captured references valid.
  for (std::thread& t : threads)
    t.join();
  // A line that runs across parts: its length counts from where it began in an earlier part.
  std::uint64_t line_begin = 0;
  for (LineScan& scan : scans) {
    // A part without a feed lies wholly inside one line, so line_begin stays where it was.
    // Otherwise, with a line that began at 50 and a part starting at 100 whose first feed is at
    // 130, the line is 80 long, though the part itself saw 30.
    if (scan.first_feed) {
      longest_ = std::max({longest_, scan.longest, *scan.first_feed - line_begin});
      line_begin = scan.start;
    }
    // Parts that start no line are left out, so first_line strictly rises through parts_ and each
    // entry has a kept start to point at.
    if (scan.count == 0) continue;
    // Both numbers are taken before this part's lines are added, which makes them the part's first
    // line and first kept entry in the merged table.
    parts_.push_back(Part{count_, kept_.size()});
    kept_.insert(kept_.end(), scan.kept.begin(), scan.kept.end());
    count_ += scan.count;
  }
  // The last line has no feed to end it if the buffer does not finish with one.
  if (line_begin < bytes.size())
    longest_ = std::max<std::uint64_t>(longest_, bytes.size() - line_begin);
}

std::uint64_t LineIndex::line_start(std::string_view bytes, std::uint64_t line) const {
  if (count_ == 0) return 0;
  // A line past the end is treated as the last line, so callers that must tell the difference
  // check line_count themselves.
  line = std::min(line, count_ - 1);
  const auto part =
      std::prev(std::upper_bound(parts_.begin(), parts_.end(), line,
                                 [](std::uint64_t l, const Part& p) { return l < p.first_line; }));
  const std::uint64_t local = line - part->first_line;
  std::uint64_t pos = kept_[part->first_kept + local / LINE_STRIDE];
  for (std::uint64_t i = local % LINE_STRIDE; i > 0; --i) {
    const char* lf = find_lf(bytes, pos);
    if (lf == nullptr) return bytes.size();
    pos = static_cast<std::uint64_t>(lf - bytes.data()) + 1;
  }
  return pos;
}

std::string_view line_bytes_at(std::string_view bytes, std::uint64_t start) {
  if (start >= bytes.size()) return {};
  const char* lf = find_lf(bytes, start);
  std::uint64_t end = lf ? static_cast<std::uint64_t>(lf - bytes.data()) : bytes.size();
  // Drops the carriage return of a CRLF ending, but leaves one at the end of an unterminated last
  // line. Testing end > start keeps an empty line from looking at the byte before it.
  if (lf && end > start && bytes[end - 1] == '\r') --end;
  return bytes.substr(start, end - start);
}

QString line_text(std::string_view bytes, const LineIndex& index, std::uint64_t line) {
  // Needed because line_start would answer with the last line instead.
  if (line >= index.line_count()) return {};
  const std::string lossy =
      plimbar::utf8_lossy(line_bytes_at(bytes, index.line_start(bytes, line)));
  return QString::fromUtf8(lossy.data(), static_cast<qsizetype>(lossy.size()));
}

float text_gutter_width(std::uint64_t line_count) {
  // The numbers are drawn 10 px from the left edge, which leaves 12 px of the 22 between them and
  // the text.
  return static_cast<float>(decimal_digits(line_count)) * CELL_W + 22.0f;
}

namespace {

// Where the line after the one that starts at `start` starts; the buffer's end after the last.
std::uint64_t next_line_start(std::string_view bytes, std::uint64_t start) {
  const char* lf = find_lf(bytes, start);
  return lf ? static_cast<std::uint64_t>(lf - bytes.data()) + 1 : bytes.size();
}

// The selection with its anchor before its cursor.
TextSelection in_order(TextSelection s) {
  // Pairs compare the line first and then the column: anchor 5:2 with cursor 3:7 is swapped, while
  // 3:7 to 5:2 stays. Working on a copy leaves the live selection's anchor in place during a drag.
  if (std::pair{s.cursor_line, s.cursor_col} < std::pair{s.anchor_line, s.anchor_col}) {
    std::swap(s.anchor_line, s.cursor_line);
    std::swap(s.anchor_col, s.cursor_col);
  }
  return s;
}

}  // namespace

VirtualText::VirtualText(QWidget* parent) : RowView(parent) {
  setCursor(Qt::IBeamCursor);
}

void VirtualText::set_bytes(SharedBytes bytes) {
  bytes_ = std::move(bytes);
  rebuild_index();
  update();
}

void VirtualText::set_matches(SharedTextMatches matches, std::optional<std::size_t> current) {
  matches_ = std::move(matches);
  current_ = current;
  update();
}

void VirtualText::rebuild_index() {
  const std::string_view v = view();
  // Rebuilt when the buffer itself changes, not only its length: a reply of the same length as
  // the file must not be drawn with the file's line table.
  if (v.size() == built_len_ && v.data() == built_data_) return;
  index_.build(v);
  built_len_ = v.size();
  built_data_ = v.data();
  // The longest line is measured in bytes but columns are characters, so with multi-byte text this
  // is an upper bound on the columns.
  content_width_ = static_cast<float>(index_.longest_line()) * CELL_W;
  clamp_first();
  // Its lines and columns belonged to the old buffer and could lie outside the new one.
  selection_.reset();
}

float VirtualText::text_width() const {
  // The vertical bar's width is taken off whether or not it shows. hbar_shown therefore depends on
  // the width alone and viewport_height can call it without a circle.
  return std::max(static_cast<float>(width()) - gutter_width() - BAR_W, 0.0f);
}

bool VirtualText::hbar_shown() const {
  return text_width() < content_width_;
}

float VirtualText::viewport_height() const {
  return hbar_shown() ? std::max(static_cast<float>(height()) - BAR_W, 0.0f)
                      : static_cast<float>(height());
}

void VirtualText::set_scroll_x(float x) {
  x = std::clamp(x, 0.0f, std::max(content_width_ - text_width(), 0.0f));
  if (x != scroll_x_) {
    scroll_x_ = x;
    update();
  }
}

std::pair<std::uint64_t, std::uint64_t> VirtualText::cell_at(QPointF p) const {
  // Counting an empty buffer as one line keeps count - 1 from wrapping around to a huge number.
  const std::uint64_t count = std::max<std::uint64_t>(index_.line_count(), 1);
  const auto row = static_cast<std::uint64_t>(std::floor(std::max(p.y(), 0.0) / ROW_H));
  const std::uint64_t line = std::min(first_row() + row, count - 1);
  const double x = std::max(p.x() - gutter_width() + scroll_x_, 0.0);
  // The column is not limited to the line's length, so a drag may end past its last character;
  // painting and copying limit it where they use it.
  return {line, static_cast<std::uint64_t>(std::floor(x / CELL_W))};
}

void VirtualText::resizeEvent(QResizeEvent* event) {
  RowView::resizeEvent(event);
  // A wider widget lowers the largest possible scroll, so the old value is clamped again.
  set_scroll_x(scroll_x_);
}

void VirtualText::paintEvent(QPaintEvent*) {
  if (width() < 1 || height() < 1) return;
  QPainter p(this);
  const bool is_dark = dark();
  const RowViewColors c = row_view_colors(is_dark);
  const GutterColors g = gutter_colors(is_dark);
  // Filled before the return for an empty buffer, which would otherwise leave the widget blank of
  // its own colour.
  p.fillRect(rect(), c.background.to_qcolor());
  const std::string_view v = view();
  const std::uint64_t count = index_.line_count();
  if (count == 0) return;
  const float gutter = gutter_width();
  const float vh = viewport_height();
  const float tw = text_width();
  p.fillRect(QRectF(0, 0, gutter, vh), g.background.to_qcolor());
  QFont font = monospace_font(TEXT_PX);
  p.setFont(font);
  const int digits = decimal_digits(count);
  const QRectF text_area(gutter, 0, tw, vh);

  std::optional<TextSelection> sel;
  if (selection_) sel = in_order(*selection_);
  const auto paint_span = [&](std::uint64_t from, std::uint64_t to, float top, Rgba colour) {
    const float x = gutter + static_cast<float>(from) * CELL_W - scroll_x_;
    // At least one cell wide, so a match of zero length can still be seen.
    const float w = std::max(static_cast<float>(to - from) * CELL_W, CELL_W);
    p.save();
    // A span that starts left of the scrolled view would otherwise paint over the gutter.
    p.setClipRect(text_area);
    p.fillRect(QRectF(x, top, w, ROW_H), colour.to_qcolor());
    p.restore();
  };

  // One more row than fits by height, for the row cut off at the bottom; the loop stops by itself
  // once a row would start below the viewport.
  const auto max_rows = static_cast<std::uint64_t>(std::ceil(vh / ROW_H)) + 1;
  const std::uint64_t first_line = first_row();
  // Looked up in the index once; the rows after it start where the previous one ended, which
  // spares a walk from a kept start for each.
  std::uint64_t start = index_.line_start(v, first_line);
  const auto first_col = static_cast<std::uint64_t>(std::floor(scroll_x_ / CELL_W));
  const auto visible_cols = static_cast<std::uint64_t>(std::ceil(tw / CELL_W)) + 1;
  // Hits are sorted by line, so the first hit of the first row is found by binary search.
  std::size_t hit = 0;
  if (matches_) {
    hit = static_cast<std::size_t>(std::lower_bound(matches_->begin(), matches_->end(), first_line,
                                                    [](const text_scan::TextMatch& m,
                                                       std::uint64_t l) { return m.line < l; }) -
                                   matches_->begin());
  }
  for (std::uint64_t i = 0; i < max_rows; ++i) {
    const std::uint64_t line = first_line + i;
    const float top = ROW_H * static_cast<float>(i);
    if (line >= count || top >= vh) break;
    const std::string_view bytes = line_bytes_at(v, start);
    p.setPen(g.numbers.to_qcolor());
    p.drawText(QRectF(10, top, static_cast<float>(digits) * CELL_W, ROW_H),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(line + 1));

    if (sel && line >= sel->anchor_line && line <= sel->cursor_line) {
      const std::uint64_t chars = plimbar::utf8_char_count(bytes);
      const std::uint64_t from = line == sel->anchor_line ? sel->anchor_col : 0;
      // Lines before the cursor's line get one extra cell for their line break, so a selected line
      // of 5 characters is marked from 0 to 6 and an empty one still shows. An anchor past the
      // line's end leaves from at or beyond to, and nothing is painted.
      const std::uint64_t to =
          line == sel->cursor_line ? std::min(sel->cursor_col, chars) : chars + 1;
      if (from < to) paint_span(from, to, top, c.selection);
    }
    if (matches_) {
      // hit rests on the line's first match while h runs through the rest, so the matches are
      // passed over once per paint and not once per row.
      while (hit < matches_->size() && (*matches_)[hit].line < line)
        ++hit;
      for (std::size_t h = hit; h < matches_->size() && (*matches_)[h].line == line; ++h) {
        const auto& m = (*matches_)[h];
        paint_span(m.start, m.end, top, current_ == h ? HIT_CURRENT : HIT_OTHER);
      }
    }
    p.save();
    p.setClipRect(text_area);
    p.setPen(c.text.to_qcolor());
    // Text begins at a whole column and is shifted left by the scrolled fraction. Scrolled by 2.5
    // cells, decoding starts at column 2 and x lies half a cell inside the gutter, where the clip
    // hides it.
    const float x = gutter + static_cast<float>(first_col) * CELL_W - scroll_x_;
    p.drawText(QRectF(x, top, tw + 2 * CELL_W, ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
               decode_columns(bytes, first_col, first_col + visible_cols));
    p.restore();

    start = next_line_start(v, start);
  }

  paint_vbar(p, c);
  if (hbar_shown()) {
    p.fillRect(QRectF(gutter, vh, tw, BAR_W), c.track.to_qcolor());
    if (auto t = scrollbar_thumb(gutter, tw, scroll_x_, content_width_, tw))
      fill_thumb(p, QRectF(t->first, vh + 2, t->second, THUMB_W), c.thumb);
  }
}

// Needs a selection and at least one line, because it dereferences the one and subtracts 1 from
// the other; copy checks both first.
QString VirtualText::selected_text() const {
  const TextSelection s = in_order(*selection_);
  const std::string_view v = view();
  QStringList lines;
  const std::uint64_t last = std::min(s.cursor_line, index_.line_count() - 1);
  std::uint64_t start = index_.line_start(v, s.anchor_line);
  for (std::uint64_t line = s.anchor_line; line <= last; ++line) {
    const std::string_view bytes = line_bytes_at(v, start);
    const std::uint64_t chars = plimbar::utf8_char_count(bytes);
    // Both ends are limited to the line's characters. Selecting from 0:3 to 1:2 over "hello" and
    // "world" gives "lo", a line break and "wo".
    const std::uint64_t from = std::min(line == s.anchor_line ? s.anchor_col : 0, chars);
    const std::uint64_t to = std::min(line == s.cursor_line ? s.cursor_col : chars, chars);
    // An empty piece is still added, so blank lines inside the selection survive the join.
    lines.push_back(from < to ? decode_columns(bytes, from, to) : QString());
    start = next_line_start(v, start);
  }
  return lines.join(QLatin1Char('\n'));
}

void VirtualText::copy() {
  if (!on_copy_) return;
  // A press that has not been dragged leaves equal ends, which counts as no selection; the rows in
  // view are copied instead.
  const bool has_selection = selection_ && (selection_->anchor_line != selection_->cursor_line ||
                                            selection_->anchor_col != selection_->cursor_col);
  if (has_selection && index_.line_count() > 0) {
    on_copy_(selected_text());
    return;
  }
  QString out;
  const std::string_view v = view();
  const std::uint64_t end = std::min(first_row() + rows(), index_.line_count());
  for (std::uint64_t line = first_row(); line < end; ++line) {
    out += line_text(v, index_, line);
    out += QLatin1Char('\n');
  }
  on_copy_(out);
}

// Mouse-wheel steps always count as used; pixels only where they move.
void VirtualText::wheelEvent(QWheelEvent* event) {
  bool used = wheel_rows(*event);
  if (const QPoint px = event->pixelDelta(); !px.isNull()) {
    if (px.x() != 0) {
      set_scroll_x(scroll_x_ - static_cast<float>(px.x()));
      used = true;
    }
  } else if (const int steps = event->angleDelta().x(); steps != 0) {
    // One notch of 120 units moves three columns.
    set_scroll_x(scroll_x_ - static_cast<float>(steps / 120.0) * CELL_W * 3);
  }
  event->setAccepted(used);
}

void VirtualText::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  const QPointF pos = event->position();
  if (press_vbar(pos)) {
    event->accept();
    return;
  }
  const float gutter = gutter_width();
  const float vh = viewport_height();
  // Excludes the part under the gutter, because the horizontal track starts at the gutter's right
  // edge.
  if (hbar_shown() && pos.y() >= vh && pos.y() < vh + BAR_W && pos.x() >= gutter) {
    const float tw = text_width();
    const auto t = scrollbar_thumb(gutter, tw, scroll_x_, content_width_, tw);
    const float thumb = t ? t->second : 0;
    const float start = t ? t->first : gutter;
    if (t && pos.x() >= start && pos.x() < start + thumb) {
      hthumb_drag_ = static_cast<float>(pos.x()) - start;
    } else {
      const float free = std::max(tw - thumb, 0.0f);
      // Centres the thumb on the pointer within its free travel. With tw 400 and a thumb of 40, a
      // press 200 px into the track gives 180 of 360, so the text scrolls to half its range.
      const float at = std::clamp(static_cast<float>(pos.x()) - thumb / 2 - gutter, 0.0f, free);
      set_scroll_x(free > 0 ? at / free * std::max(content_width_ - tw, 0.0f) : 0);
      hthumb_drag_ = thumb / 2;
    }
    event->accept();
    return;
  }
  const auto [line, col] = cell_at(pos);
  // Both ends start in the same cell; moving the mouse then shifts the cursor end alone.
  selection_ = TextSelection{line, col, line, col};
  selecting_ = true;
  update();
  event->accept();
}

void VirtualText::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (drag_vbar(pos)) return;
  if (hthumb_drag_) {
    const float tw = text_width();
    const float gutter = gutter_width();
    const double ratio = std::min(1.0, std::max(0.05, double{tw} / std::max(content_width_, 1.0f)));
    // At least 5% of the track and 24 px, but never longer than the track. With tw 400 and content
    // 16000 wide the ratio 0.025 is raised to 0.05, giving 20 and then 24. The length must match
    // the drawn thumb, or it would drift from the pointer.
    const float thumb = static_cast<float>(std::min<double>(tw, std::max(ratio * tw, 24.0)));
    const float free = std::max(tw - thumb, 0.0f);
    const float at = std::clamp(static_cast<float>(pos.x()) - *hthumb_drag_ - gutter, 0.0f, free);
    set_scroll_x(free > 0 ? at / free * std::max(content_width_ - tw, 0.0f) : 0);
  } else if (selecting_ && selection_) {
    const auto [line, col] = cell_at(pos);
    // Repaints only when the pointer enters another cell, not for each pixel it moves.
    if (selection_->cursor_line != line || selection_->cursor_col != col) {
      selection_->cursor_line = line;
      selection_->cursor_col = col;
      update();
    }
  }
}

void VirtualText::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // Ends a scrollbar drag first, so the selection is left as it was.
  if (vthumb_drag_ || hthumb_drag_) {
    vthumb_drag_.reset();
    hthumb_drag_.reset();
    event->accept();
    return;
  }
  if (selecting_) {
    selecting_ = false;
    // A plain click selects nothing, so it clears the selection that the press had started.
    if (selection_ && selection_->anchor_line == selection_->cursor_line &&
        selection_->anchor_col == selection_->cursor_col) {
      selection_.reset();
      update();
    }
    event->accept();
  }
}

}  // namespace ui_widgets
