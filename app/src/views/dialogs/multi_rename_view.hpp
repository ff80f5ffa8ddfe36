#pragma once
// The multi-rename dialog: the form of templates, counter, search and replace and case rule,
// and the live preview of the new names with the conflicting rows in red.
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "multirename/multirename.hpp"
#include "views/dialogs/dialog_frame.hpp"
#include "views/dialogs/live_dialog.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace ui_widgets {
class VirtualList;
}

namespace plimbar::views::dialogs {

inline constexpr float RENAME_ROW_HEIGHT = 19;

// The measured width of a preview column: its longest name in characters × 6.82 + 8.
float preview_column_width(const std::vector<multirename::RenameRow>& rows, bool new_names);
// The (old, new) column widths in a preview `width` wide: both share it equally when neither
// measured width exceeds the half, else both keep their measured widths.
std::pair<float, float> preview_columns(float old_width, float new_width, float width);

// The body of the dialog inside its resize frame. The seven inputs carry the property
// "field" (0 to 6; the first is also the dialog's input), the case buttons their text keys, the
// preview list is "multirename-preview" in the sideways scroll area "multirename-preview-area",
// the status line "multirename-status".
class MultiRenameView : public LiveDialogBody {
 public:
  MultiRenameView(QWidget* parent, const app::dlg::MultiRename& dialog, SendDialog send);
  // Shows the record as it is now: the preview, the status line and the case choice; the
  // inputs keep what is typed in them.
  void show_record(const app::dlg::MultiRename& dialog);
  void sync(const app::Dialog& dialog) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place_list();

  SendDialog send_;
  std::array<QLineEdit*, 7> fields_{};
  std::array<QPushButton*, 5> cases_{};
  QScrollArea* area_ = nullptr;
  ui_widgets::VirtualList* list_ = nullptr;
  QLabel* status_ = nullptr;
  float old_width_ = 8;
  float new_width_ = 8;
};

}  // namespace plimbar::views::dialogs
