/*
 * Builds the two dialogs that ask for a file mask: one form that serves both selecting and
 * unselecting, and one for the filter. Both stack a title, a hint, a text input and a button row
 * in a column and return it in the common card. The current mask comes from the record, and
 * changes leave as messages through `send`.
 */
#include "views/dialogs/mask_dialog_views.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "i18n/localizer.hpp"
#include "views/dialogs/dialog_text.hpp"

namespace plimbar::views::dialogs {

namespace {

QVBoxLayout* column(QWidget* box) {
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  return layout;
}

QLabel* hint(QWidget* parent, const char* id) {
  QLabel* label = dialog_text(parent, i18n::tr(id), 12);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// `mask.select` switches only the title and the confirm label; the hint, the input and the case
// option are the same either way.
QWidget* select_mask_view(QWidget* parent, const app::dlg::SelectMask& mask,
                          const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box);
  layout->addWidget(
      dialog_text(box, i18n::tr(mask.select ? "mask-select-title" : "mask-unselect-title"), 18));
  layout->addWidget(hint(box, "mask-hint"));
  layout->addWidget(dialog_text_input(box, "*", mask.mask, send));
  QCheckBox* case_box = dialog_checkbox(box, i18n::tr("search-case"), mask.case_sensitive);
  // Connected after the box has received its initial state, so building the view sends no message.
  // The new state travels in the message, and the record itself is not changed here.
  QObject::connect(case_box, &QCheckBox::toggled, case_box,
                   [send](bool on) { send(app::dmsg::MaskCaseToggled{on}); });
  layout->addWidget(case_box);
  layout->addWidget(dialog_button_row(
      box, i18n::tr(mask.select ? "mask-select-confirm" : "mask-unselect-confirm"), send));
  return dialog_card(parent, box);
}

QWidget* filter_view(QWidget* parent, const app::dlg::Filter& filter, const SendDialog& send) {
  auto* box = new QWidget(parent);
  QVBoxLayout* layout = column(box);
  layout->addWidget(dialog_text(box, i18n::tr("filter-title"), 18));
  layout->addWidget(hint(box, "filter-hint"));
  layout->addWidget(dialog_text_input(box, "*.*", filter.mask, send));
  layout->addWidget(dialog_button_row(box, i18n::tr("filter-apply"), send));
  return dialog_card(parent, box);
}

}  // namespace plimbar::views::dialogs
