#pragma once
// The synchronize dialog: the rows of the two folders' comparison with a copy direction each
// (a click cycles it), the comparison mode, how many files will be copied, and the buttons.
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "views/dialogs/dialog_frame.hpp"
#include "views/dialogs/live_dialog.hpp"

class QLabel;
class QPushButton;

namespace ui_widgets {
class VirtualList;
}

namespace plimbar::views::dialogs {

inline constexpr float SYNC_ROW_HEIGHT = 19;

// The width of one side's column in a list `list_width` wide.
float sync_side_width(float list_width);
// One side of a row: "—" without a file, else its name shortened to fit `side_width` together
// with "  (<size> B)".
std::string sync_side_text(std::optional<std::uint64_t> size, std::string_view name,
                           float side_width);
// "→", "←" or "·".
std::string_view sync_direction_symbol(std::uint8_t direction);

// The body of the dialog inside its resize frame. The list is "sync-list", the count
// "sync-count", the mode buttons carry their text keys as names.
class SynchronizeView : public LiveDialogBody {
 public:
  SynchronizeView(QWidget* parent, const app::dlg::Synchronize& dialog, SendDialog send);
  // Shows the record as it is now; the list keeps its scroll offset.
  void show_record(const app::dlg::Synchronize& dialog);
  void sync(const app::Dialog& dialog) override;

 private:
  SendDialog send_;
  ui_widgets::VirtualList* list_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* by_size_ = nullptr;
  QPushButton* by_time_ = nullptr;
};

}  // namespace plimbar::views::dialogs
