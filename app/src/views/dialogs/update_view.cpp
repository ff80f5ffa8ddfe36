/*
 * Builds the update card from one record and keeps nothing between calls. Title and version come
 * first, then the notes if they hold any visible text, then a section picked by visiting the
 * status. Button presses leave as Update messages with an action number; the card shows their
 * outcome when it is built again from a changed record.
 */
#include "views/dialogs/update_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "i18n/localizer.hpp"
#include "views/display_text.hpp"

namespace plimbar::views::dialogs {

namespace {

// Goes through plain_label, so release notes and error texts that contain markup are shown
// literally. Wrapping lets long ones grow downwards.
QLabel* sized_label(QWidget* parent, const std::string& text, int point_size) {
  QLabel* label = plain_label(text, parent);
  QFont font = label->font();
  font.setPointSize(point_size);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

// True for an empty string too, as the search then finds nothing: "" and " \n" are blank, " a" is
// not.
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The secondary button (standard) and the primary one (suggested), right-aligned.
QWidget* button_row(QWidget* parent, const std::string& secondary, std::uint8_t secondary_action,
                    const std::string& primary, std::uint8_t primary_action,
                    const SendDialog& send) {
  // Takes text keys, not finished texts; both are translated here. The buttons belong to this row
  // widget and go away with it.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addStretch(1);
  layout->addWidget(
      focus_button(row, 1, i18n::tr(secondary), 0, app::dmsg::Update{secondary_action}, send));
  layout->addWidget(
      focus_button(row, 1, i18n::tr(primary), 1, app::dmsg::Update{primary_action}, send));
  return row;
}

}  // namespace

QWidget* update_view(QWidget* parent, const app::dlg::UpdateAvailable& update,
                     const SendDialog& send) {
  namespace st = app::update_status;
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(sized_label(box, i18n::tr("update-available-title"), 16));
  layout->addWidget(
      sized_label(box, i18n::tr_args("update-available-body", {{"version", update.version}}), 13));
  if (!blank(update.notes)) {
    layout->addWidget(sized_label(box, i18n::tr("update-notes-heading"), 12));
    auto* scroll = new QScrollArea(box);
    scroll->setObjectName(UPDATE_NOTES_ID);
    scroll->setWidgetResizable(true);
    // Long notes scroll inside 160 pixels instead of stretching the dialog. The resizable content
    // follows the width of the area and wraps, which is why the horizontal bar can be off.
    scroll->setFixedHeight(160);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(sized_label(scroll, update.notes, 12));
    layout->addWidget(scroll);
  }
  // The last branch takes whatever status is left and reads its error field, so a new status type
  // without that field fails to compile until it gets its own branch.
  std::visit(
      [&](const auto& status) {
        using T = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<T, st::Available>) {
          layout->addWidget(button_row(box, "update-later", 2, "update-download", 0, send));
        } else if constexpr (std::is_same_v<T, st::Downloading>) {
          // This state offers no buttons, just the text and the progress.
          auto* column = new QWidget(box);
          auto* c = new QVBoxLayout(column);
          c->setContentsMargins(0, 0, 0, 0);
          c->setSpacing(6);
          c->addWidget(sized_label(column, i18n::tr("update-downloading"), 12));
          // Without a known fraction an ellipsis stands in for the bar, so no false percentage is
          // shown.
          if (status.progress) {
            auto* bar = new QProgressBar(column);
            bar->setObjectName(UPDATE_PROGRESS_ID);
            bar->setRange(0, 1000);
            // The fraction is scaled to thousandths: 0.4567 becomes 457. QProgressBar ignores
            // values outside its range, so fractions are expected between 0 and 1.
            bar->setValue(static_cast<int>(std::lround(*status.progress * 1000.0f)));
            bar->setTextVisible(false);
            c->addWidget(bar);
          } else {
            c->addWidget(sized_label(column, "…", 12));
          }
          layout->addWidget(column);
        } else if constexpr (std::is_same_v<T, st::Ready>) {
          layout->addWidget(sized_label(box, i18n::tr("update-ready"), 12));
          layout->addWidget(button_row(box, "update-later", 2, "update-restart", 1, send));
        } else {
          layout->addWidget(
              sized_label(box, i18n::tr_args("update-failed", {{"error", status.error}}), 12));
          // Retry sends 0, the same action as the first download.
          layout->addWidget(button_row(box, "update-close", 2, "update-retry", 0, send));
        }
      },
      update.status);
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
