#pragma once
// A byte buffer of any size as a hex dump, 16 bytes a row with an offset column and an ASCII
// column. Only the visible rows are formatted. The offset column holds 8 digits up to 4 GiB
// and widens past that; every cell position below moves with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointF>
#include <QString>
#include <QWidget>

#include "text_scan/find_engine.hpp"
#include "ui_widgets/row_view.hpp"
#include "ui_widgets/shaped_text.hpp"

namespace ui_widgets {

using SharedHexMatches = std::shared_ptr<const std::vector<text_scan::HexMatch>>;

// Hex digits of the offset column for a buffer length: 8, or more for offsets from 4 GiB on.
int hex_offset_digits(std::uint64_t length);

// One row: offset, two spaces, 16 byte cells (an extra space before byte 8), a space, ASCII.
std::string hex_row_text(std::uint64_t offset, std::string_view bytes, int digits = 8);

// Left edge (in cells) of byte i's hex digits and of the ASCII column.
float hex_byte_cell(int i, int digits = 8);
float hex_ascii_cell(int digits = 8);

// The byte under a pointer, or none in the offset column. `origin` is the widget's top left.
std::optional<std::uint64_t> hex_hit_test(std::uint64_t first_row, std::uint64_t length,
                                          QPointF origin, QPointF pointer);

struct HexSelection {
  std::uint64_t anchor = 0, cursor = 0;
  bool operator==(const HexSelection&) const = default;
};

class VirtualHex : public RowView {
 public:
  explicit VirtualHex(QWidget* parent = nullptr);

  void set_bytes(SharedBytes bytes);
  void set_matches(SharedHexMatches matches, std::optional<std::size_t> current);

  std::uint64_t total_rows() const override;
  std::optional<HexSelection> selection() const { return selection_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // A scroll target is a byte offset.
  std::uint64_t target_row(std::uint64_t offset) const override { return offset / 16; }
  void copy() override;

  SharedHexMatches matches_;
  std::optional<std::size_t> current_;
  std::optional<HexSelection> selection_;
  // Glyphs of the monospace cells, looked up once instead of shaping every row.
  MonoCells cells_;
};

// Turns mouse-wheel steps (line deltas) over its content into zoom steps; pixel deltas
// (touchpads) and every other event go to the content.
class WheelZoom : public QWidget {
 public:
  WheelZoom(QWidget* content, std::function<void(float)> on_zoom, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* object);
  QWidget* content_;
  std::function<void(float)> on_zoom_;
};

}  // namespace ui_widgets
