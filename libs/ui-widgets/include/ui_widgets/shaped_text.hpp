#pragma once
// Text that is laid out once and then drawn many times as glyph runs, so that a paint does not
// shape again what the previous paint already shaped:
//   - `ShapedTextCache` keeps single lines by font and text, for lists whose visible cells mostly
//     stay the same from one frame to the next;
//   - `MonoCells` places printable ASCII on the fixed cells of a monospace font from glyph
//     indexes looked up once, for rows whose text changes with every paint.
// Both put every glyph where QPainter::drawText(rect, Qt::TextSingleLine | Qt::AlignVCenter |
// horizontal alignment, text) would, with the painter's font resolved the same way, so the
// pixels stay those of drawText (except for ligatures, which MonoCells does not form); only the
// work per paint changes.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QString>

class QPaintDevice;
class QPainter;

namespace ui_widgets {

// One line of glyphs placed from the top left of its line box.
struct ShapedLine {
  QList<QGlyphRun> runs;
  qreal advance = 0;  // horizontal advance, trailing spaces included
  qreal height = 0;   // ascent + descent
  QRectF ink;         // the glyphs' bounding box, from the top left of the line box
};

// Whether `text` is laid out here as drawText lays it out: line and paragraph separators and
// length variants (U+009C) are left to drawText.
bool shapes_as_one_line(const QString& text);

// Lays `text` out on one line in `font` (already resolved for the device) as a single-line
// drawText does: CR, LF and tabs become spaces and the paragraph runs in `direction`.
ShapedLine shape_line(const QString& text, const QFont& font, Qt::LayoutDirection direction);

// Draws `line` in `rect`, vertically centred and left-aligned or centred, cut to `clip`. The
// clip is set only when the glyphs might reach past it.
void draw_shaped_line(QPainter& p, const ShapedLine& line, const QRectF& rect, bool centered,
                      const QRectF& clip);

// Shaped lines by font and text for one widget. Fonts are resolved against the painter's font,
// device and direction as QPainter::setFont does; a change of those empties the cache. Lines
// are kept in two generations: when the newer one is full it becomes the older one, and a line
// found in the older one moves back, so the lines a list keeps showing stay while the rest age
// out.
class ShapedTextCache {
 public:
  // At the start of every paint, before the painter's font is changed.
  void begin(const QPainter& p);
  // The index of the font for cells in `font` at `pixel_size`, bold or not.
  int font_index(const QFont& font, bool bold, int pixel_size);
  // The font of an index as QPainter::setFont takes it (not resolved).
  const QFont& font(int index) const { return fonts_[static_cast<std::size_t>(index)].set; }
  // The shaped line of `text` in the font of `index`; null when the text must go through
  // drawText. Valid until the next call.
  const ShapedLine* line(int index, const QString& text);

  // Lines kept in each generation.
  static constexpr qsizetype GENERATION = 1024;

 private:
  struct Font {
    QFont base;
    bool bold = false;
    int pixel_size = 0;
    QFont set;       // base with the size and weight, as handed to QPainter::setFont
    QFont resolved;  // what the painter would draw with
  };
  struct Key {
    int font = 0;
    QString text;
    bool operator==(const Key&) const = default;
  };
  friend size_t qHash(const Key& key, size_t seed) noexcept {
    return qHashMulti(seed, key.font, key.text);
  }
  void clear();

  QFont painter_font_;
  Qt::LayoutDirection direction_ = Qt::LeftToRight;
  int dpi_ = 0;
  const QPaintDevice* device_ = nullptr;
  std::vector<Font> fonts_;
  QHash<Key, ShapedLine> fresh_, old_;
};

// Printable ASCII (0x20 to 0x7E) in a monospace font on fixed cells: glyph indexes and cell
// positions are found once per font, and a row is drawn as one glyph run without shaping. Spaces
// draw nothing. Ligatures are not formed: every character keeps a cell of its own.
class MonoCells {
 public:
  // Prepares for painting `font` with `p`; false when the font cannot be placed on cells (a
  // printable character missing, or advances that differ), and the caller draws text itself.
  bool prepare(const QPainter& p, const QFont& font);
  // Draws `text` from cell `first_cell` on in a box of `box_height` whose top is `top`, each
  // character where drawText(QRectF(0, top, …, box_height), Qt::AlignLeft | Qt::AlignVCenter,
  // whole row) puts it. `text` holds printable ASCII only, and first_cell + its length is at
  // most MAX_CELLS.
  void draw(QPainter& p, std::string_view text, int first_cell, qreal top, qreal box_height);

  static constexpr int MAX_CELLS = 96;

 private:
  bool build(const QFont& resolved);

  QFont font_;
  QFont painter_font_;
  int dpi_ = 0;
  bool prepared_ = false;
  bool usable_ = false;
  QRawFont raw_;
  std::array<quint32, 0x7F - 0x20> glyphs_{};
  std::array<qreal, MAX_CELLS> cell_x_{};
  qreal baseline_ = 0;
  qreal height_ = 0;
  QGlyphRun run_;
  std::vector<quint32> run_glyphs_;
  std::vector<QPointF> run_positions_;
};

}  // namespace ui_widgets
