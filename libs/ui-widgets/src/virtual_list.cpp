/*
 * Draws a scrollable list of equally high rows, building just the rows that show, and turns mouse
 * input into row callbacks. The owner hands over a whole config; a new scroll request in it moves
 * the offset first and the clamp follows, so painting and hit testing share one valid offset.
 * Wheel and scrollbar moves pass through set_offset and are reported at once, while moves made by
 * a config or a resize wait for the next paint. Clicks fire on the press, double clicks on the
 * release. Thumb position is computed from the offset, and press and drag invert that same
 * formula, so the three must change together.
 */
#include "ui_widgets/virtual_list.hpp"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

namespace ui_widgets {
namespace {

constexpr float RAIL_WIDTH = 12;
constexpr float THUMB_WIDTH = 8;
constexpr float MIN_THUMB = 24;
constexpr float WHEEL_LINE_PX = 60;
constexpr qreal RAIL_BAND = 64;

struct ScrollbarColors {
  Rgba rail;
  Rgba thumb;
};

ScrollbarColors scrollbar_colors(bool dark) {
  if (dark) return {{0.30f, 0.30f, 0.38f, 0.35f}, {0.40f, 0.42f, 0.55f, 1.0f}};
  return {{0.70f, 0.70f, 0.75f, 0.35f}, {0.60f, 0.62f, 0.70f, 1.0f}};
}

float thumb_length(float h, float total) {
  // The cap at h comes last, so a viewport shorter than MIN_THUMB still holds its thumb. With h
  // 400 and total 4000 the share is 0.1 and the thumb 40; with total 40000 the 5% floor gives 20,
  // which is raised to 24.
  return std::min(h, std::max(MIN_THUMB, h * std::clamp(h / total, 0.05f, 1.0f)));
}

}  // namespace

Rgba mix_colors(Rgba a, Rgba b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

Theme Theme::from_palette(const QPalette& palette) {
  // A palette counts as dark when its window colour is darker than its text; equal lightness
  // counts as light.
  return {palette, palette.color(QPalette::Window).lightness() <
                       palette.color(QPalette::WindowText).lightness()};
}

RowStyle default_row_style(bool dark, bool is_cursor, bool is_odd) {
  RowStyle s;
  s.accent = {0.92f, 0.55f, 0.20f, 1.0f};
  // The cursor row returns early, so its highlight replaces the stripe instead of mixing with it.
  if (is_cursor) {
    s.background = dark ? Rgba{0.25f, 0.45f, 0.80f, 1.0f} : Rgba{0.55f, 0.70f, 0.95f, 1.0f};
    s.text = dark ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
    return s;
  }
  s.text = dark ? Rgba{0.85f, 0.85f, 0.90f, 1.0f} : Rgba{0.12f, 0.12f, 0.16f, 1.0f};
  if (is_odd) s.background = dark ? Rgba{0.12f, 0.12f, 0.16f, 1.0f} : Rgba{0.92f, 0.92f, 0.94f, 1};
  return s;
}

// The result runs parallel to the cells. Fixed cells keep their pixels and the others share the
// rest equally: width 300, inset 10, one fixed cell of 80 and two fills give (300 - 20 - 80) / 2 =
// 100 each. When the fixed cells use up the room, fills get 0 and paintEvent skips them.
std::vector<float> cell_widths(const std::vector<VirtualCell>& cells, float width, float inset_x) {
  float fixed = 0;
  std::size_t fills = 0;
  for (const auto& c : cells) {
    if (c.width.kind == CellWidth::Kind::Fixed) {
      fixed += c.width.px;
    } else {
      ++fills;
    }
  }
  const float fill =
      fills == 0 ? 0.0f : std::max(0.0f, (width - 2 * inset_x - fixed) / static_cast<float>(fills));
  std::vector<float> out;
  out.reserve(cells.size());
  for (const auto& c : cells)
    out.push_back(c.width.kind == CellWidth::Kind::Fixed ? c.width.px : fill);
  return out;
}

VirtualList::VirtualList(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Rows without a background and the space below the last row are left unpainted, so Qt must not
  // assume that a paint covers the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void VirtualList::set_config(VirtualListConfig config) {
  // Nothing is published from here: the owner is in the middle of applying its state. An offset
  // moved by a request or by the clamp is reported at the next paint.
  config_ = std::move(config);
  // The request writes the offset unclamped, so the clamp has to come after it.
  apply_request();
  clamp_offset();
  update();
}

void VirtualList::set_dark(std::optional<bool> dark) {
  dark_ = dark;
  update();
}

Theme VirtualList::theme() const {
  Theme t = Theme::from_palette(palette());
  // An explicit choice overrides just the dark flag; the palette handed to row_style stays the
  // widget's own.
  if (dark_) t.dark = *dark_;
  return t;
}

float VirtualList::content_height() const {
  return static_cast<float>(config_.row_count) * config_.row_height;
}

float VirtualList::max_offset() const {
  return std::max(0.0f, content_height() - static_cast<float>(height()));
}

// A request needs the real viewport height, so one that arrives before the list has a size
// waits for it.
void VirtualList::apply_request() {
  const auto& req = config_.scroll_request;
  // The token makes a request one-shot: a config sent again with the same token does not pull the
  // list back after the user has scrolled away.
  if (req.mode == ListScrollRequest::NONE || req.token == last_token_) return;
  const float h = static_cast<float>(height());
  // Leaving before the token is stored keeps the request pending, and resizeEvent tries it again.
  if (h <= 0) return;
  if (req.mode == ListScrollRequest::OFFSET) {
    offset_ = static_cast<float>(req.value);
  } else if (req.mode == ListScrollRequest::MAKE_VISIBLE) {
    // Moves the least distance that shows the row whole, and not at all if it already is. With 20
    // px rows, h 100 and offset 0, row 10 spans 200 to 220, so the offset becomes 120 and the row
    // sits at the bottom edge.
    const float top = static_cast<float>(req.value) * config_.row_height;
    if (offset_ > top) {
      offset_ = top;
    } else if (top + config_.row_height > offset_ + h) {
      offset_ = top + config_.row_height - h;
    }
  }
  last_token_ = req.token;
}

void VirtualList::clamp_offset() {
  offset_ = std::clamp(offset_, 0.0f, max_offset());
  // NaN fails both comparisons inside std::clamp and comes out unchanged, so it needs this
  // separate reset.
  if (!std::isfinite(offset_)) offset_ = 0;
}

void VirtualList::set_offset(float offset) {
  const float before = offset_;
  offset_ = std::clamp(offset, 0.0f, max_offset());
  // Compared after clamping, so scrolling on at either end neither calls the owner nor repaints.
  if (offset_ != before) {
    if (config_.on_scroll) report_scroll();
    update();
  }
}

void VirtualList::report_scroll() {
  const std::pair<float, float> now{offset_, static_cast<float>(height())};
  // Stored before the callback runs, so a paint that happens inside it does not report the same
  // pair again.
  reported_ = now;
  config_.on_scroll(now.first, now.second);
}

// A half-open range that includes rows cut at either edge. With offset 30, 20 px rows and h 100,
// first is 1 and last is ceil(6.5) = 7, so rows 1 to 6 are drawn. No height or no row height gives
// an empty range.
std::pair<std::uint64_t, std::uint64_t> VirtualList::visible_range() const {
  const float h = static_cast<float>(height());
  if (h <= 0 || config_.row_height <= 0) return {0, 0};
  const auto count = config_.row_count;
  const auto first =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(offset_ / config_.row_height), count);
  const auto last = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil((offset_ + h) / config_.row_height)), count);
  return {first, std::max(first, last)};
}

std::optional<std::uint64_t> VirtualList::row_at(float y) const {
  if (y < 0 || config_.row_height <= 0) return std::nullopt;
  // A point below the last row yields no row rather than the nearest one, which lets presses on
  // the empty area go unhandled.
  const double r = std::floor((static_cast<double>(y) + offset_) / config_.row_height);
  if (r < 0 || r >= static_cast<double>(config_.row_count)) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

bool VirtualList::has_scrollbar() const {
  const float h = static_cast<float>(height());
  return h > 0 && content_height() > h;
}

std::pair<float, float> VirtualList::thumb() const {
  const float h = static_cast<float>(height());
  const float total = content_height();
  const float len = thumb_length(h, total);
  const float range = total - h;
  // The offset's share of the scroll range becomes the thumb's share of its free travel. With h
  // 400, total 4000 and a thumb of 40, offset 1800 is half of 3600, so top is half of 360, or 180.
  // Content that fits has no range, and the test avoids dividing by zero.
  const float top =
      std::max(0.0f, h - len) * std::clamp(range > 0 ? offset_ / range : 0.0f, 0.0f, 1.0f);
  return {top, len};
}

bool VirtualList::on_scrollbar(float x) const {
  const float w = static_cast<float>(width());
  return has_scrollbar() && x >= w - RAIL_WIDTH && x < w;
}

void VirtualList::paintEvent(QPaintEvent* event) {
  const float w = static_cast<float>(width());
  const float h = static_cast<float>(height());
  // Catches offsets moved without a report, and height changes too. It precedes the early return
  // so that an empty list still tells its owner the viewport height.
  if (config_.on_scroll) {
    const std::pair<float, float> now{offset_, h};
    if (reported_ != now) report_scroll();
  }
  if (w < 1 || h < 1 || config_.row_count == 0) return;

  QPainter p(this);
  text_.begin(p);
  const QRectF clip = QRectF(event->rect()).intersected(QRectF(0, 0, w, h));
  const Theme th = theme();
  const int pixel_size = std::max(1, static_cast<int>(std::lround(config_.text_size)));
  // Remembers the pen colour last set, so runs of cells in one colour set it once; empty forces
  // the first set.
  std::optional<Rgba> pen;
  const auto [first, last] = visible_range();
  for (std::uint64_t r = first; r < last; ++r) {
    const QRectF row_rect(0, static_cast<double>(r) * config_.row_height - offset_, w,
                          config_.row_height);
    const QRectF row_clip = row_rect.intersected(clip);
    // Tested before row_builder is called, so a partial repaint builds just the rows it exposes.
    if (row_clip.isEmpty()) continue;
    const bool is_cursor = config_.cursor && *config_.cursor == r;
    const bool is_odd = config_.striped && (r % 2) == 1;
    const RowStyle style = config_.row_style ? config_.row_style(th, r, is_cursor, is_odd)
                                             : default_row_style(th.dark, is_cursor, is_odd);
    const VirtualRow row = config_.row_builder ? config_.row_builder(r) : VirtualRow{};
    ++rows_built_;
    // The row's own background wins over the style's; with neither, whatever lies behind the list
    // shows through.
    if (const auto bg = row.background ? row.background : style.background) {
      p.fillRect(row_clip, bg->to_qcolor());
    }
    const auto widths = cell_widths(row.cells, w, config_.inset_x);
    float x = config_.inset_x;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const auto& cell = row.cells[i];
      const float cw = widths[i];
      if (cw <= 0) continue;
      if (!cell.text.isEmpty()) {
        const QRectF cell_rect(x, row_rect.top(), cw, config_.row_height);
        const QRectF cut = cell_rect.intersected(row_clip);
        if (!cut.isEmpty()) {
          const int font = text_.font_index(cell.font ? *cell.font : config_.default_font,
                                            cell.bold, pixel_size);
          const Rgba color = cell.color.kind == CellColor::Kind::Text     ? style.text
                             : cell.color.kind == CellColor::Kind::Accent ? style.accent
                                                                          : cell.color.custom;
          if (pen != color) {
            p.setPen(color.to_qcolor());
            pen = color;
          }
          // Without a shaped line Qt lays out the text itself. The save and restore around that
          // keep the cell's clip from cutting off the cells after it.
          if (const ShapedLine* line = text_.line(font, cell.text)) {
            draw_shaped_line(p, *line, cell_rect, cell.centered, cut);
          } else {
            p.setFont(text_.font(font));
            p.save();
            p.setClipRect(cut);
            p.drawText(cell_rect,
                       Qt::TextSingleLine | Qt::AlignVCenter |
                           (cell.centered ? Qt::AlignHCenter : Qt::AlignLeft),
                       cell.text);
            p.restore();
          }
        }
      }
      // Empty and unexposed cells advance x as well, so the columns behind them keep their place.
      x += cw;
    }
  }

  // Painted after the rows because they span the full width and would cover the rail.
  if (has_scrollbar()) {
    const auto colors = scrollbar_colors(th.dark);
    const QRectF rail(w - RAIL_WIDTH, 0, RAIL_WIDTH, h);
    const QRectF rail_cut = rail.intersected(clip);
    if (!rail_cut.isEmpty()) {
      // Qt's raster engine hands a translucent fill taller than 95 pixel rows to its thread
      // pool, and waking the pool costs more than the fill; bands of 64 rows blend the same
      // pixels on this thread.
      const QColor rail_color = colors.rail.to_qcolor();
      for (qreal top = rail_cut.top(); top < rail_cut.bottom(); top += RAIL_BAND) {
        p.fillRect(QRectF(rail_cut.left(), top, rail_cut.width(),
                          std::min<qreal>(RAIL_BAND, rail_cut.bottom() - top)),
                   rail_color);
      }
      const auto [top, len] = thumb();
      QPainterPath path;
      path.addRoundedRect(QRectF(rail.left() + 2, top, THUMB_WIDTH, len), 3, 3);
      p.setClipRect(clip);
      p.setRenderHint(QPainter::Antialiasing);
      p.fillPath(path, colors.thumb.to_qcolor());
    }
  }
}

void VirtualList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Same order as in set_config, since a request that waited for a height can be applied now.
  apply_request();
  clamp_offset();
}

void VirtualList::wheelEvent(QWheelEvent* event) {
  float delta = 0;
  if (!event->pixelDelta().isNull()) {
    delta = static_cast<float>(event->pixelDelta().y());
  } else {
    // A wheel notch is 120 angle units and scrolls 60 px; devices that send pixel deltas are
    // followed exactly.
    delta = static_cast<float>(event->angleDelta().y()) / 120.0f * WHEEL_LINE_PX;
  }
  // A list that fits lets its parent scroll instead. One that can scroll keeps the event even at
  // its end, so the parent does not suddenly start moving.
  if (content_height() <= static_cast<float>(height())) {
    event->ignore();
    return;
  }
  event->accept();
  if (delta != 0) set_offset(offset_ - delta);
}

void VirtualList::press(QMouseEvent* event) {
  const float x = static_cast<float>(event->position().x());
  const float y = static_cast<float>(event->position().y());
  if (event->button() == Qt::RightButton) {
    // Ignored whether or not a row callback runs, so the press also travels on to the parent.
    event->ignore();
    if (on_scrollbar(x)) return;
    if (const auto r = row_at(y); r && config_.on_right_click) config_.on_right_click(*r);
    return;
  }
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  pending_double_ = false;
  pressed_row_.reset();
  if (on_scrollbar(x)) {
    const auto [top, len] = thumb();
    if (y >= top && y < top + len) {
      // Holding the grab point's distance from the thumb's top keeps the thumb from jumping under
      // the pointer.
      drag_anchor_ = y - top;
    } else {
      // A press beside the thumb centres it on the pointer. With h 400, total 4000 and a thumb of
      // 40, y 200 gives (200 - 20) / 360 = 0.5 and offset 1800. Dragging then continues from the
      // thumb's middle.
      drag_anchor_ = len / 2;
      const float h = static_cast<float>(height());
      const float total = content_height();
      const float span = h - len;
      set_offset(span > 0 ? (total - h) * std::clamp((y - drag_anchor_) / span, 0.0f, 1.0f) : 0);
    }
    dragging_ = true;
    event->accept();
    return;
  }
  if (const auto r = row_at(y)) {
    pressed_row_ = r;
    if (config_.on_click) config_.on_click(*r);
    event->accept();
    return;
  }
  event->ignore();
}

// Keys, Tab included, are the owner's business.
bool VirtualList::focusNextPrevChild(bool) {
  return false;
}

void VirtualList::mousePressEvent(QMouseEvent* event) {
  press(event);
}

// The second press of a double click is classified by the toolkit; the double click itself is
// published on the release that completes it.
// Qt delivers the second press of a double click as a press followed by this event.
void VirtualList::mouseDoubleClickEvent(QMouseEvent* event) {
  const auto r = row_at(static_cast<float>(event->position().y()));
  if (event->button() != Qt::LeftButton || dragging_ ||
      on_scrollbar(static_cast<float>(event->position().x())) || !r) {
    event->ignore();
    return;
  }
  // The row is looked up afresh, so if the list moved under the pointer since the press, the two
  // differ and no double click is armed.
  pending_double_ = pressed_row_ == r;
  event->accept();
}

void VirtualList::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    event->ignore();
    return;
  }
  const float h = static_cast<float>(height());
  const float total = content_height();
  // Measured anew on each move because a config or resize may change the content or height during
  // a drag.
  const float len = thumb_length(h, total);
  const float top = static_cast<float>(event->position().y()) - drag_anchor_;
  // With nothing to scroll or no free travel the ratio has no meaning, and the division could be
  // by zero.
  if (h <= 0 || total <= h || h - len <= 0) {
    set_offset(0);
  } else {
    set_offset((total - h) * std::clamp(top / (h - len), 0.0f, 1.0f));
  }
  event->accept();
}

void VirtualList::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // Ends the drag before any row is looked up, so letting go over a row does not count as a click
  // on it.
  if (dragging_) {
    dragging_ = false;
    event->accept();
    return;
  }
  const float x = static_cast<float>(event->position().x());
  const auto r = row_at(static_cast<float>(event->position().y()));
  if (on_scrollbar(x) || !r) {
    pending_double_ = false;
    event->ignore();
    return;
  }
  // The release must land on the pressed row too; sliding off it cancels the double click.
  if (pending_double_ && pressed_row_ == r && config_.on_double_click) config_.on_double_click(*r);
  pending_double_ = false;
  event->accept();
}

}  // namespace ui_widgets
