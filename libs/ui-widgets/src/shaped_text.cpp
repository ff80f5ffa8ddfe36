/*
 * Shapes a line of text once into glyph runs and draws those runs again without a new layout.
 * ShapedTextCache keeps shaped lines between paints: begin comes first and drops everything if the
 * painter's setup changed, font_index then gives the index that line needs. MonoCells is a
 * narrower path for printable ASCII in a fixed-pitch font, where glyphs are placed on measured
 * cells with no shaping per text. Its draw depends on a prepare call that returned true.
 */
#include "ui_widgets/shaped_text.hpp"

#include <algorithm>
#include <cmath>

#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

namespace ui_widgets {

namespace {

// How far a glyph's pixels may reach past its outline box: rounding to whole pixels and
// hinting move an edge by less than a pixel.
constexpr qreal INK_MARGIN = 2;

// drawText lays a single line out this wide, so it never wraps.
constexpr qreal UNBOUNDED_WIDTH = 0x01000000;

QRectF ink_of(const QList<QGlyphRun>& runs) {
  QRectF ink;
  for (const QGlyphRun& run : runs) {
    const QRawFont font = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    // Glyph boxes are relative to the glyph's own origin, so each is moved to its position before
    // being joined.
    for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i)
      ink |= font.boundingRect(glyphs[i]).translated(positions[i]);
  }
  return ink;
}

// The part of `clip` that whole pixels fill.
QRectF whole_pixels(const QRectF& clip) {
  // Edges round inwards: a clip from 10.3 to 20.7 becomes 11 to 20.
  const qreal left = std::ceil(clip.left());
  const qreal top = std::ceil(clip.top());
  return {left, top, std::floor(clip.right()) - left, std::floor(clip.bottom()) - top};
}

}  // namespace

// ShapedTextCache::line returns null for text that fails this test, so its caller needs another
// way to draw it.
bool shapes_as_one_line(const QString& text) {
  for (const QChar c : text) {
    if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == QChar(0x9C))
      return false;
  }
  return true;
}

ShapedLine shape_line(const QString& text, const QFont& font, Qt::LayoutDirection direction) {
  QString one_line = text;
  for (QChar& c : one_line) {
    // One space per character keeps the text length, and the layout has no break to act on.
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  }
  QTextLayout layout(one_line, font);
  QTextOption option;
  option.setTextDirection(direction);
  option.setAlignment(Qt::AlignLeft);
  layout.setTextOption(option);
  // Keeps the layout data after endLayout, where glyphRuns reads it.
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  ShapedLine out;
  if (line.isValid()) {
    line.setLineWidth(UNBOUNDED_WIDTH);
    line.setPosition(QPointF(0, 0));
  }
  layout.endLayout();
  if (!line.isValid()) return out;
  out.runs = layout.glyphRuns();
  out.advance = line.horizontalAdvance();
  out.height = line.ascent() + line.descent();
  out.ink = ink_of(out.runs);
  return out;
}

void draw_shaped_line(QPainter& p, const ShapedLine& line, const QRectF& rect, bool centered,
                      const QRectF& clip) {
  // Centred text wider than the rectangle gets a negative shift and sticks out equally on both
  // sides. Vertically, a line of height 16 in a rectangle of 20 starts 2 below its top.
  const QPointF origin(rect.x() + (centered ? (rect.width() - line.advance) / 2 : 0),
                       rect.y() + (rect.height() - line.height) / 2);
  const QRectF reach =
      line.ink.translated(origin).adjusted(-INK_MARGIN, -INK_MARGIN, INK_MARGIN, INK_MARGIN);
  // The clip is set only when the ink, with its margin, might cross it; text that fits avoids the
  // save and restore.
  const bool cut = !whole_pixels(clip).contains(reach);
  if (cut) {
    p.save();
    p.setClipRect(clip);
  }
  for (const QGlyphRun& run : line.runs)
    p.drawGlyphRun(origin, run);
  if (cut) p.restore();
}

void ShapedTextCache::begin(const QPainter& p) {
  const QPaintDevice* device = p.device();
  const int dpi = device ? device->logicalDpiY() : 0;
  const QFont& font = p.font();
  // Font equality does not cover which attributes were set explicitly, yet that decides what
  // resolve takes from the painter's font, so the masks are compared too.
  if (device == device_ && dpi == dpi_ && p.layoutDirection() == direction_ &&
      font == painter_font_ && font.resolveMask() == painter_font_.resolveMask())
    return;
  clear();
  // font_index builds fonts for this device, so it has to be alive then; call begin at the start
  // of a paint.
  device_ = device;
  dpi_ = dpi;
  direction_ = p.layoutDirection();
  painter_font_ = font;
}

void ShapedTextCache::clear() {
  fonts_.clear();
  fresh_.clear();
  old_.clear();
}

// The index is a position in fonts_ and part of the key of cached lines. Reaching 32 fonts clears
// everything, so indices handed out before that are void and have to be fetched again.
int ShapedTextCache::font_index(const QFont& font, bool bold, int pixel_size) {
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    const Font& f = fonts_[i];
    if (f.bold == bold && f.pixel_size == pixel_size && f.base == font &&
        f.base.resolveMask() == font.resolveMask())
      return static_cast<int>(i);
  }
  // A list draws with a handful of fonts; more than this means fonts are made per row.
  if (fonts_.size() >= 32) clear();
  Font f{font, bold, pixel_size, font, {}};
  f.set.setPixelSize(pixel_size);
  f.set.setBold(bold);
  // Attributes not set on the font come from the painter's font, and binding it to the device
  // applies that device's resolution.
  f.resolved =
      device_ ? QFont(f.set.resolve(painter_font_), device_) : f.set.resolve(painter_font_);
  fonts_.push_back(std::move(f));
  return static_cast<int>(fonts_.size() - 1);
}

// Use the returned pointer before the next call, since a later insertion may move or drop the
// entry. The index has to come from font_index since the last clear.
const ShapedLine* ShapedTextCache::line(int index, const QString& text) {
  Key key{index, text};
  if (auto it = fresh_.find(key); it != fresh_.end()) return &it.value();
  ShapedLine shaped;
  if (auto it = old_.find(key); it != old_.end()) {
    // Taken out of the old generation before the switch below can discard it, so lines still in
    // use survive.
    shaped = std::move(it.value());
    old_.erase(it);
  } else if (shapes_as_one_line(text)) {
    shaped = shape_line(text, fonts_[static_cast<std::size_t>(index)].resolved, direction_);
  } else {
    return nullptr;
  }
  if (fresh_.size() >= GENERATION) {
    // A full fresh generation becomes the old one, and the lines left unused in the previous old
    // one are dropped. The two together hold at most twice GENERATION entries.
    old_ = std::move(fresh_);
    fresh_ = {};
  }
  return &fresh_.insert(std::move(key), std::move(shaped)).value();
}

// The answer is remembered, a negative one included, so an unsuitable font is not measured on each
// paint.
bool MonoCells::prepare(const QPainter& p, const QFont& font) {
  const QFont& painter_font = p.font();
  const int dpi = p.device() ? p.device()->logicalDpiY() : 0;
  if (prepared_ && dpi == dpi_ && font == font_ && font.resolveMask() == font_.resolveMask() &&
      painter_font == painter_font_ && painter_font.resolveMask() == painter_font_.resolveMask())
    return usable_;
  prepared_ = true;
  font_ = font;
  painter_font_ = painter_font;
  dpi_ = dpi;
  const QFont resolved =
      p.device() ? QFont(font.resolve(painter_font), p.device()) : font.resolve(painter_font);
  usable_ = build(resolved);
  return usable_;
}

// The cells are where a line of zeros puts its glyphs; every printable character must have a
// glyph of the primary font with the same advance as the zero.
bool MonoCells::build(const QFont& resolved) {
  const ShapedLine sample = shape_line(QString(MAX_CELLS, u'0'), resolved, Qt::LeftToRight);
  // More than one run means the line was not shaped as a single piece with one font.
  if (sample.runs.size() != 1) return false;
  const QList<QPointF> positions = sample.runs.front().positions();
  if (positions.size() != MAX_CELLS) return false;
  raw_ = sample.runs.front().rawFont();
  QString printable;
  for (char16_t c = 0x20; c < 0x7F; ++c)
    printable += QChar(c);
  const QList<quint32> glyphs = raw_.glyphIndexesForString(printable);
  if (glyphs.size() != static_cast<qsizetype>(glyphs_.size())) return false;
  const QList<QPointF> advances = raw_.advancesForGlyphIndexes(glyphs);
  const QPointF zero_advance = advances[u'0' - 0x20];
  for (qsizetype i = 0; i < glyphs.size(); ++i) {
    // Glyph 0 stands for a character the font lacks; a differing advance would put later
    // characters off their cells.
    if (glyphs[i] == 0 || advances[i] != zero_advance) return false;
    glyphs_[static_cast<std::size_t>(i)] = glyphs[i];
  }
  for (int i = 0; i < MAX_CELLS; ++i)
    cell_x_[static_cast<std::size_t>(i)] = positions[i].x();
  baseline_ = positions.front().y();
  height_ = sample.height;
  run_.setRawFont(raw_);
  run_glyphs_.resize(MAX_CELLS);
  run_positions_.resize(MAX_CELLS);
  return true;
}

void MonoCells::draw(QPainter& p, std::string_view text, int first_cell, qreal top,
                     qreal box_height) {
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cell follows the position in the text, so skipped characters still take up their place.
    const auto cell = static_cast<std::size_t>(first_cell) + i;
    // Spaces have no ink; anything else that is not printable ASCII is outside the contract.
    if (c <= 0x20 || c >= 0x7F || cell >= cell_x_.size()) continue;
    run_glyphs_[static_cast<std::size_t>(n)] = glyphs_[c - 0x20u];
    run_positions_[static_cast<std::size_t>(n)] = QPointF(cell_x_[cell], baseline_);
    ++n;
  }
  if (n == 0) return;
  // setRawData does not copy; the arrays are members and so outlive the draw call.
  run_.setRawData(run_glyphs_.data(), run_positions_.data(), n);
  p.drawGlyphRun(QPointF(0, top + (box_height - height_) / 2), run_);
}

}  // namespace ui_widgets
