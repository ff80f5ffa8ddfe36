#pragma once
// A byte buffer of any size as numbered lines of monospace text. Only the visible rows are
// decoded and drawn, and of a long line only the visible columns; the line table keeps one
// offset per LINE_STRIDE lines, so a file of line feeds costs a fraction of its size.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QWidget>

#include "text_scan/find_engine.hpp"
#include "ui_widgets/row_view.hpp"

namespace ui_widgets {

using SharedTextMatches = std::shared_ptr<const std::vector<text_scan::TextMatch>>;

// Sparse table of line starts: the offset of every LINE_STRIDE-th line; the lines between two
// kept offsets are found by scanning for line feeds. A large buffer is read in parts on several
// threads; each part keeps every LINE_STRIDE-th line counted from its own first line.
class LineIndex {
 public:
  static constexpr std::uint64_t LINE_STRIDE = 256;

  void build(std::string_view bytes);
  std::uint64_t line_count() const { return count_; }
  // Bytes of the longest line, line feeds excluded.
  std::uint64_t longest_line() const { return longest_; }
  // Offset of the first byte of `line` (< line_count()).
  std::uint64_t line_start(std::string_view bytes, std::uint64_t line) const;
  std::size_t kept_offsets() const { return kept_.size(); }

 private:
  struct Part {
    std::uint64_t first_line;  // kept_[first_kept + k] starts line first_line + k * LINE_STRIDE
    std::size_t first_kept;
  };
  std::vector<std::uint64_t> kept_;
  std::vector<Part> parts_;
  std::uint64_t count_ = 0;
  std::uint64_t longest_ = 0;
};

// The bytes of the line that starts at `start`, without its line feed or CR LF pair.
std::string_view line_bytes_at(std::string_view bytes, std::uint64_t start);

// Line `line` decoded with replacement characters.
QString line_text(std::string_view bytes, const LineIndex& index, std::uint64_t line);

// Gutter width for a line count: digits × 7.2 + 22.
float text_gutter_width(std::uint64_t line_count);

struct TextSelection {
  std::uint64_t anchor_line = 0, anchor_col = 0, cursor_line = 0, cursor_col = 0;
  bool operator==(const TextSelection&) const = default;
};

class VirtualText : public RowView {
 public:
  explicit VirtualText(QWidget* parent = nullptr);

  // The inputs, given on every rebuild; a scroll target (set_scroll_to) is a line.
  void set_bytes(SharedBytes bytes);
  void set_matches(SharedTextMatches matches, std::optional<std::size_t> current);

  std::uint64_t first_line() const { return first_row(); }
  float scroll_x() const { return scroll_x_; }
  float content_width() const { return content_width_; }
  std::uint64_t line_count() const { return index_.line_count(); }
  std::uint64_t total_rows() const override { return index_.line_count(); }
  float gutter_width() const { return text_gutter_width(index_.line_count()); }
  std::optional<TextSelection> selection() const { return selection_; }
  const LineIndex& line_index() const { return index_; }
  // The cell (line, column) under a point in widget coordinates.
  std::pair<std::uint64_t, std::uint64_t> cell_at(QPointF p) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void rebuild_index();
  float text_width() const;
  bool hbar_shown() const;
  // The horizontal bar, when shown, takes the bottom BAR_W pixels.
  float viewport_height() const override;
  void set_scroll_x(float x);
  void copy() override;
  QString selected_text() const;

  SharedTextMatches matches_;
  std::optional<std::size_t> current_;

  LineIndex index_;
  std::uint64_t built_len_ = ~std::uint64_t{0};
  const void* built_data_ = nullptr;
  std::optional<TextSelection> selection_;
  std::optional<float> hthumb_drag_;
  float scroll_x_ = 0;
  float content_width_ = 0;
};

}  // namespace ui_widgets
