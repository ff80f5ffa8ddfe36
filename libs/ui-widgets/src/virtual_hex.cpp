/*
 * Shows bytes as rows of an offset, 16 hex pairs and an ASCII column, with selection, search hits
 * and copying. The cell functions, hex_row_text and hex_hit_test share one column layout, so a
 * change to one has to be made in the others. Painting builds text for the visible rows alone and
 * lays it over the selection and hit fills. Mouse presses go to the scrollbar first and then to
 * the selection, which runs from an anchor to a cursor byte, both included. WheelZoom is a
 * separate wrapper that turns wheel steps over its content into zoom calls.
 */
#include "ui_widgets/virtual_hex.hpp"

#include <algorithm>
#include <cmath>

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui_widgets/fonts.hpp"
#include "ui_widgets/virtual_list.hpp"

namespace ui_widgets {

namespace {

// The offset column's text.
Rgba offset_colour(bool dark) {
  return dark ? Rgba{0.5f, 0.55f, 0.65f, 1} : Rgba{0.4f, 0.42f, 0.5f, 1};
}

constexpr Rgba HIT_CURRENT{1.0f, 0.5f, 0.1f, 0.55f};
constexpr Rgba HIT_OTHER{0.95f, 0.85f, 0.2f, 0.35f};
constexpr char HEX[] = "0123456789abcdef";

// Fills from the right and leaves leading zeros: 0x1a0 with 8 digits gives 000001a0. Higher digits
// that do not fit are dropped, so digits should come from hex_offset_digits.
std::string hex_offset(std::uint64_t offset, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && offset != 0; --i) {
    out[static_cast<std::size_t>(i)] = HEX[offset & 0xF];
    offset >>= 4;
  }
  return out;
}

// Pixel x of the left edge of byte position `i` (0..16) in the hex area.
float hex_x(int i, int digits) {
  return hex_byte_cell(i, digits) * CELL_W;
}

}  // namespace

int hex_offset_digits(std::uint64_t length) {
  // The last row's offset decides: rows start at multiples of 16 below the length.
  const std::uint64_t last = length > 0 ? (length - 1) & ~std::uint64_t{0xF} : 0;
  // Counts one digit per four bits, with a minimum of 8. A length of 2^32 still needs 8, as its
  // last row starts at fffffff0; one byte more needs 9.
  int d = 1;
  for (std::uint64_t v = last >> 4; v != 0; v >>= 4)
    ++d;
  return std::max(d, 8);
}

float hex_byte_cell(int i, int digits) {
  // Three cells per byte and one extra gap before byte 8: with 8 digits, byte 0 is at cell 10,
  // byte 7 at 31 and byte 8 at 35.
  return static_cast<float>(digits + 2 + 3 * i + (i >= 8 ? 1 : 0));
}

float hex_ascii_cell(int digits) {
  // The 50 cells are 48 for the bytes, one for the middle gap and one before the ASCII column.
  return static_cast<float>(digits + 2 + 50);
}

// Missing bytes of a short last row are padded with spaces, so its ASCII column lines up with the
// rows above. Bytes past the sixteenth are ignored.
std::string hex_row_text(std::uint64_t offset, std::string_view bytes, int digits) {
  std::string out = hex_offset(offset, digits);
  out += "  ";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 8) out += ' ';
    if (i < bytes.size()) {
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
      out += ' ';
    } else {
      out += "   ";
    }
  }
  out += ' ';
  for (const char ch : bytes.substr(0, 16)) {
    const auto b = static_cast<std::uint8_t>(ch);
    // Other values become dots, which keeps one cell per byte and the whole row plain ASCII.
    out += (b >= 0x20 && b <= 0x7E) ? ch : '.';
  }
  return out;
}

// Works in cells from the origin. Gaps belong to the byte before them, and anything right of the
// ASCII column counts as byte 15. The offset column gives no byte.
std::optional<std::uint64_t> hex_hit_test(std::uint64_t first_row, std::uint64_t length,
                                          QPointF origin, QPointF pointer) {
  const int digits = hex_offset_digits(length);
  const double base = digits + 2;  // first cell of byte 0
  const double q = std::max(pointer.x() - origin.x(), 0.0) / CELL_W;
  std::uint64_t byte = 0;
  if (q < base) return std::nullopt;
  if (q < base + 24) {
    // With 8 digits base is 10, so q = 20 gives (20 - 10) / 3, byte 3.
    byte = static_cast<std::uint64_t>((q - base) / 3);
  } else if (q < base + 25) {
    byte = 7;
  } else if (q < base + 49) {
    byte = 8 + static_cast<std::uint64_t>((q - base - 25) / 3);
  } else if (q < base + 50) {
    byte = 15;
  } else if (q < base + 66) {
    byte = std::min<std::uint64_t>(static_cast<std::uint64_t>(q - base - 50), 15);
  } else {
    byte = 15;
  }
  const std::uint64_t row =
      first_row + static_cast<std::uint64_t>(std::max(pointer.y() - origin.y(), 0.0) / ROW_H);
  // A pointer below the data picks the last byte. Empty data gives 0, which is not a readable
  // index.
  return std::min(row * 16 + byte, std::max<std::uint64_t>(length, 1) - 1);
}

VirtualHex::VirtualHex(QWidget* parent) : RowView(parent) {
  setCursor(Qt::CrossCursor);
}

void VirtualHex::set_bytes(SharedBytes bytes) {
  // Compares the address and size, not the contents: the same buffer keeps its selection, while an
  // equal copy elsewhere loses it.
  const bool same =
      bytes_ && bytes && bytes_->data() == bytes->data() && bytes_->size() == bytes->size();
  bytes_ = std::move(bytes);
  if (!same) selection_.reset();
  clamp_first();
  update();
}

// The matches have to be sorted by start and free of overlaps, as paintEvent searches them by
// their ends. The current one is an index into this list.
void VirtualHex::set_matches(SharedHexMatches matches, std::optional<std::size_t> current) {
  matches_ = std::move(matches);
  current_ = current;
  update();
}

std::uint64_t VirtualHex::total_rows() const {
  // Rounds up, so 17 bytes take 2 rows and no bytes take none.
  return (view().size() + 15) / 16;
}

void VirtualHex::paintEvent(QPaintEvent*) {
  if (width() < 1 || height() < 1) return;
  QPainter p(this);
  const bool is_dark = dark();
  const RowViewColors c = row_view_colors(is_dark);
  p.fillRect(rect(), c.background.to_qcolor());
  const std::string_view v = view();
  const std::uint64_t len = v.size();
  const std::uint64_t total = total_rows();
  const int digits = hex_offset_digits(len);
  const float h = static_cast<float>(height());
  const float w = static_cast<float>(width());
  const QFont font = monospace_font(TEXT_PX);
  const bool on_cells = cells_.prepare(p, font);
  // Glyph runs carry their own font; the painter's font matters for the drawText path alone.
  if (!on_cells) p.setFont(font);
  const float offset_w = static_cast<float>(digits + 2) * CELL_W;
  const float ascii_x = hex_ascii_cell(digits) * CELL_W;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> sel;
  if (selection_)
    sel = std::pair{std::min(selection_->anchor, selection_->cursor),
                    std::max(selection_->anchor, selection_->cursor) + 1};
  // Hits are sorted by start, so the first one that can reach the first row is found by binary
  // search; hits never overlap, so ends are sorted as well.
  std::size_t hit = 0;
  if (matches_) {
    const std::uint64_t first_off = first_row() * 16;
    hit = static_cast<std::size_t>(
        std::lower_bound(matches_->begin(), matches_->end(), first_off,
                         [](const text_scan::HexMatch& m, std::uint64_t o) { return m.end <= o; }) -
        matches_->begin());
  }
  const auto span = [&](int from, int last_incl) {
    const float x0 = hex_x(from, digits);
    // Ends after the two digits of the last byte, leaving out the space that follows.
    const float x1 = hex_x(last_incl, digits) + 2 * CELL_W;
    return std::pair{x0, std::max(x1 - x0, CELL_W)};
  };
  // One row more than fits; the loop stops early at the end of the data or the bottom edge.
  const auto max_rows = static_cast<std::uint64_t>(std::ceil(h / ROW_H)) + 1;
  for (std::uint64_t i = 0; i < max_rows; ++i) {
    const std::uint64_t row = first_row() + i;
    const float top = ROW_H * static_cast<float>(i);
    if (row >= total || top >= h) break;
    const std::uint64_t d = row * 16;
    const std::uint64_t e = std::min(d + 16, len);
    if (sel && sel->first < e && d < sel->second) {
      // Here j is the first selected byte within the row and k is one past the last. Selection 5
      // to 21 gives 5 and 16 in row 0, then 0 and 5 in row 1.
      const int j = static_cast<int>(sel->first > d ? sel->first - d : 0);
      const int k = static_cast<int>(std::min(e, sel->second) - d);
      const auto [x, sw] = span(j, k - 1);
      p.fillRect(QRectF(x, top, sw, ROW_H), c.selection.to_qcolor());
      const float ax = ascii_x + CELL_W * static_cast<float>(j);
      p.fillRect(QRectF(ax, top, std::max(CELL_W * static_cast<float>(k - j), CELL_W), ROW_H),
                 c.selection.to_qcolor());
    }
    if (matches_) {
      // The index moves forward with the rows and stays on a hit that continues into the next row.
      while (hit < matches_->size() && (*matches_)[hit].end <= d)
        ++hit;
      for (std::size_t m = hit; m < matches_->size() && (*matches_)[m].start < e; ++m) {
        const auto& hm = (*matches_)[m];
        if (hm.end <= d) continue;
        const int ms = static_cast<int>(hm.start > d ? hm.start - d : 0);
        const int me = static_cast<int>(std::min(e, hm.end) - d);
        const float x0 = hex_x(ms, digits);
        // This is the left edge of the byte after the hit, so the fill also covers the space
        // behind the last pair, unlike the selection's.
        const float x1 = hex_x(me, digits);
        p.fillRect(QRectF(x0, top, std::max(x1 - x0, CELL_W), ROW_H),
                   (current_ == m ? HIT_CURRENT : HIT_OTHER).to_qcolor());
      }
    }
    const std::string text = hex_row_text(d, v.substr(d, e - d), digits);
    if (on_cells) {
      // The offset in its own colour, the rest in the text colour, each glyph on its cell.
      const std::string_view row_text = text;
      const auto split = static_cast<std::size_t>(digits);
      p.setPen(offset_colour(is_dark).to_qcolor());
      cells_.draw(p, row_text.substr(0, split), 0, top, ROW_H);
      p.setPen(c.text.to_qcolor());
      // The rest starts at cell number digits, exactly where the offset ends, so both parts stay
      // on the same grid.
      cells_.draw(p, row_text.substr(split), digits, top, ROW_H);
    } else {
      p.setPen(c.text.to_qcolor());
      p.drawText(QRectF(0, top, w, ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
                 QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
      // The whole row was just drawn in the text colour, so the offset is wiped and drawn again in
      // its own. The wipe stops one cell before the first byte and leaves the hit and selection
      // fills intact.
      p.fillRect(QRectF(0, top, offset_w - CELL_W, ROW_H), c.background.to_qcolor());
      p.setPen(offset_colour(is_dark).to_qcolor());
      p.drawText(QRectF(0, top, offset_w, ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
                 QString::fromLatin1(text.data(), digits));
    }
  }
  // Drawn last, so the bar covers any row text or fill beneath it.
  paint_vbar(p, c);
}

// With a selection the copy is bare hex pairs, each followed by a space; without one it is the
// visible rows as displayed. Nothing happens without a callback.
void VirtualHex::copy() {
  if (!on_copy_) return;
  const std::string_view v = view();
  std::string out;
  if (selection_) {
    const std::uint64_t lo = std::min(selection_->anchor, selection_->cursor);
    // The cursor byte is included, hence the + 1, and the limit keeps the loop inside the data.
    const std::uint64_t hi =
        std::min<std::uint64_t>(std::max(selection_->anchor, selection_->cursor) + 1, v.size());
    for (std::uint64_t i = lo; i < hi; ++i) {
      const auto b = static_cast<std::uint8_t>(v[i]);
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
      out += ' ';
    }
  } else {
    const int digits = hex_offset_digits(v.size());
    const std::uint64_t end = std::min(first_row() + rows(), total_rows());
    for (std::uint64_t row = first_row(); row < end; ++row) {
      const std::uint64_t d = row * 16;
      out += hex_row_text(d, v.substr(d, std::min<std::uint64_t>(16, v.size() - d)), digits);
      out += '\n';
    }
  }
  on_copy_(QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())));
}

void VirtualHex::wheelEvent(QWheelEvent* event) {
  // An unaccepted wheel event travels on to the parent widget.
  event->setAccepted(wheel_rows(*event));
}

void VirtualHex::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  const QPointF pos = event->position();
  // Tested before the bytes, because hex_hit_test would take a point on the bar for a byte of that
  // row.
  if (press_vbar(pos)) {
    event->accept();
    return;
  }
  const auto byte = hex_hit_test(first_row(), view().size(), QPointF(0, 0), pos);
  // A press on the offset column clears the selection and lets the parent have the event.
  if (!byte) {
    if (selection_) {
      selection_.reset();
      update();
    }
    event->ignore();
    return;
  }
  selection_ = HexSelection{*byte, *byte};
  selecting_ = true;
  update();
  event->accept();
}

void VirtualHex::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  // An active thumb drag takes the move, so scrolling does not change the selection.
  if (drag_vbar(pos)) return;
  if (selecting_ && selection_) {
    // Over the offset column there is no byte, and the selection keeps its last cursor.
    if (auto byte = hex_hit_test(first_row(), view().size(), QPointF(0, 0), pos);
        byte && *byte != selection_->cursor) {
      selection_->cursor = *byte;
      update();
    }
  }
}

void VirtualHex::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  if (vthumb_drag_ || selecting_) {
    // Ends the drag that press_vbar began; until then drag_vbar would go on claiming moves.
    vthumb_drag_.reset();
    selecting_ = false;
    event->accept();
  }
}

WheelZoom::WheelZoom(QWidget* content, std::function<void(float)> on_zoom, QWidget* parent)
    : QWidget(parent), content_(content), on_zoom_(std::move(on_zoom)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  watch(content_);
}

// The wheel event reaches the innermost widget first, so the filter sits on all descendants;
// eventFilter adds those created later.
void WheelZoom::watch(QObject* object) {
  object->installEventFilter(this);
  for (QObject* child : object->children())
    watch(child);
}

bool WheelZoom::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded) {
    watch(static_cast<QChildEvent*>(event)->child());
  } else if (event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    // A mouse wheel reports steps only; a touchpad reports pixels and scrolls the content.
    if (wheel->pixelDelta().isNull() && wheel->angleDelta().y() != 0) {
      // One notch of 120 units passes 1.0, and finer wheels pass fractions.
      if (on_zoom_) on_zoom_(static_cast<float>(wheel->angleDelta().y() / 120.0));
      wheel->accept();
      // Stops the event before the content sees it, with or without a callback, so wheel steps do
      // not scroll as well.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace ui_widgets
