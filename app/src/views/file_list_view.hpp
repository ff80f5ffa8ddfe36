#pragma once
// The list part of one file panel: column headers that sort, a loading or error line, and the
// virtual list of the ".." row and the entries. Wider than the panel, it scrolls sideways.
#include <array>
#include <functional>
#include <memory>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "ui_widgets/virtual_list.hpp"
#include "views/file_row.hpp"

namespace plimbar::views {

inline constexpr float FILE_LIST_MIN_WIDTH = 580;
inline constexpr float FILE_LIST_FIXED_COLUMNS = 440;

// Width of the name column for an available width W: max(W, 580) - 440.
float name_column_width(float available);

// The header label of a sortable column: its title, plus " ▲" or " ▼" when the panel sorts
// by it.
std::string column_header_label(const panel::PanelState& panel, std::string_view title_id,
                                panel::SortColumn column);

struct FileListInput {
  PanelRef panel;
  std::shared_ptr<const ExtensionIcons> extension_icons;
  bool binary_units = true;
  std::uint8_t decimals = 1;
};

class FileListView : public QWidget {
 public:
  using Sink = std::function<void(panel::PanelMessage)>;
  FileListView(Sink sink, QWidget* parent = nullptr);

  // Applies the panel; idempotent, emits nothing.
  void sync(const FileListInput& input);

  ui_widgets::VirtualList* list() const { return list_; }
  QPushButton* header_button(panel::SortColumn column) const {
    return headers_[static_cast<std::size_t>(column)];
  }
  QLabel* status_label() const { return status_; }
  QScrollArea* scroll_area() const { return scroll_; }
  float name_width() const { return name_width_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_width();
  void configure_list();

  Sink sink_;
  FileListInput input_;
  QScrollArea* scroll_;
  QWidget* inner_;
  std::array<QPushButton*, 4> headers_{};
  QLabel* attrs_;
  QLabel* status_;
  ui_widgets::VirtualList* list_;
  float name_width_ = 140;
  bool syncing_ = false;
};

}  // namespace plimbar::views
