/*
 * Builds the multi-rename form once, then refreshes just the parts that depend on the dialog
 * record. Typing and clicks leave as messages through `send_`; a changed record comes in through
 * sync to show_record, which plans the rows again, updates the status line and case choice,
 * measures the columns and gives the list a new config. The list's size and its cell widths come
 * from the same two stored measurements and the viewport width, so they stay in step. The
 * constructor creates the widgets before it calls show_record, which uses them without a null
 * check.
 */
#include "views/dialogs/multi_rename_view.hpp"

#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>

#include <ui_widgets/fonts.hpp>
#include <ui_widgets/virtual_list.hpp>

#include "app/rename_sync.hpp"
#include "i18n/localizer.hpp"
#include "plimbar/utf8.hpp"
#include "views/dialogs/list_dialog_parts.hpp"
#include "views/file_row.hpp"

namespace plimbar::views::dialogs {

namespace {

namespace mm = app::multi_rename_msg;

constexpr ui_widgets::Rgba CONFLICT_RED{0.9f, 0.3f, 0.3f, 1.0f};
// The preview's width sums depend on this: place_list's 44 is this 28 plus the 16 that
// preview_columns also subtracts. Change them together, or the list no longer ends where its cells
// do.
constexpr float ARROW_WIDTH = 28;

using list_parts::GLYPH_WIDTH;
using list_parts::label;
using list_parts::q;
using list_parts::style_choice;

QPushButton* action_button(QWidget* parent, const char* key, bool suggested,
                           app::MultiRenameMessage message, const SendDialog& send) {
  return list_parts::action_button<app::dmsg::MultiRename>(parent, key, suggested,
                                                           std::move(message), send);
}

}  // namespace

// Counts characters rather than bytes, so an accented letter does not widen the column by its
// extra UTF-8 bytes. One factor per character is enough because the list uses a monospace font.
// Without rows the result is 8, the same as the members' initial value.
float preview_column_width(const std::vector<multirename::RenameRow>& rows, bool new_names) {
  std::uint64_t widest = 0;
  for (const auto& r : rows)
    widest = std::max<std::uint64_t>(widest,
                                     plimbar::utf8_char_count(new_names ? r.new_name : r.old_name));
  return static_cast<float>(widest) * GLYPH_WIDTH + 8;
}

// In a preview 500 wide, half is (500 - 16 - 28) / 2 = 228. Measured widths of 200 and 228 give
// 228 and 228; 200 and 229 give 200 and 229, because a single column over the half turns off the
// equal split. The clamp keeps half from going negative in a very narrow viewport.
std::pair<float, float> preview_columns(float old_width, float new_width, float width) {
  const float half = std::max(0.0f, (width - 16 - ARROW_WIDTH) * 0.5f);
  if (old_width <= half && new_width <= half) return {half, half};
  return {old_width, new_width};
}

MultiRenameView::MultiRenameView(QWidget* parent, const app::dlg::MultiRename& d, SendDialog send)
    : LiveDialogBody(parent), send_(std::move(send)) {
  setObjectName(QStringLiteral("multiRenameView"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(label(this, i18n::tr("multirename-title"), 18));

  // The position in this array is the field's number: it picks the starting text, becomes the
  // "field" property and travels in TextChanged. Reordering it without the calls below would put
  // texts under the wrong captions.
  const std::string* texts[] = {&d.name_template, &d.ext_template,   &d.counter_start,
                                &d.counter_step,  &d.counter_digits, &d.search,
                                &d.replace};
  auto field = [&](QHBoxLayout* row, const char* key, std::uint8_t index) {
    auto* box = new QVBoxLayout;
    box->setSpacing(2);
    box->addWidget(label(this, i18n::tr(key), 10));
    auto* input = new QLineEdit(this);
    input->setText(q(*texts[index]));
    input->setProperty("field", index);
    input->setTextMargins(4, 4, 4, 4);
    // The first field takes the keyboard when the dialog opens.
    input->setObjectName(index == 0 ? QString::fromLatin1(DIALOG_INPUT_ID)
                                    : QStringLiteral("multirename-field-%1").arg(index));
    // textEdited fires for the user's typing and not for setText, so filling in the starting text
    // sends nothing. The handler holds its own copy of the sender.
    QObject::connect(input, &QLineEdit::textEdited, input, [s = send_, index](const QString& t) {
      s(app::dmsg::MultiRename{mm::TextChanged{t.toStdString(), index}});
    });
    QObject::connect(input, &QLineEdit::returnPressed, input,
                     [s = send_] { s(app::dmsg::MultiRename{mm::Confirm{}}); });
    box->addWidget(input);
    row->addLayout(box, 1);
    fields_[index] = input;
  };
  auto field_row = [&] {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    col->addLayout(row);
    return row;
  };
  auto* names = field_row();
  field(names, "multirename-name-help", 0);
  field(names, "multirename-ext", 1);
  auto* counter = field_row();
  field(counter, "multirename-counter-start", 2);
  field(counter, "multirename-step", 3);
  field(counter, "multirename-digits", 4);
  auto* search = field_row();
  field(search, "multirename-search", 5);
  field(search, "multirename-replace", 6);

  auto* case_row = new QHBoxLayout;
  case_row->setSpacing(4);
  case_row->addWidget(label(this, i18n::tr("multirename-case"), 11), 0, Qt::AlignVCenter);
  const char* case_keys[] = {"multirename-case-none", "multirename-case-upper",
                             "multirename-case-lower", "multirename-case-title-first",
                             "multirename-case-title-all"};
  // The loop index is both the value sent in CaseSelected and the one show_record compares with
  // `case_mode`, so the order of the keys has to follow the numbering of the case modes.
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto* b = list_parts::choice_button<app::dmsg::MultiRename>(
        this, case_keys[i], app::MultiRenameMessage{mm::CaseSelected{i}}, send_);
    case_row->addWidget(b, 0, Qt::AlignVCenter);
    cases_[i] = b;
  }
  case_row->addStretch(1);
  col->addLayout(case_row);

  // The preview scrolls sideways when a measured column does not fit; it never shortens names.
  area_ = new QScrollArea(this);
  area_->setObjectName(QStringLiteral("multirename-preview-area"));
  area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // place_list sets the list's size itself. A resizable widget would be fitted to the viewport by
  // the scroll area, which would compete with the width needed for sideways scrolling.
  area_->setWidgetResizable(false);
  area_->setFrameShape(QFrame::StyledPanel);
  area_->setContentsMargins(2, 2, 2, 2);
  list_ = new ui_widgets::VirtualList;
  list_->setObjectName(QStringLiteral("multirename-preview"));
  area_->setWidget(list_);
  // Installed after both `area_` and `list_` are set, because the filter's resize branch uses
  // them.
  area_->viewport()->installEventFilter(this);
  col->addWidget(area_, 1);

  status_ = label(this, {}, 11);
  status_->setObjectName(QStringLiteral("multirename-status"));
  col->addWidget(status_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(action_button(this, "button-cancel", false, mm::Cancel{}, send_));
  buttons->addWidget(action_button(this, "multirename-confirm", true, mm::Confirm{}, send_));
  col->addLayout(buttons);
  show_record(d);
}

// Watches without consuming: the event still goes on to the base class. The viewport already has
// its new size when the resize event arrives, so place_list can read it directly.
bool MultiRenameView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_->viewport() && event->type() == QEvent::Resize) place_list();
  return QWidget::eventFilter(watched, event);
}

// With a viewport 300 wide and measured widths of 100 and 200, the list becomes 100 + 200 + 44 =
// 344 wide and scrolls sideways. When both columns fit, the halves plus 44 add up to the viewport
// width and nothing scrolls. The height follows the viewport, so the area has no vertical
// scrolling to do.
void MultiRenameView::place_list() {
  const float width = static_cast<float>(area_->viewport()->width());
  const auto [old_w, new_w] = preview_columns(old_width_, new_width_, width);
  const int list_width = static_cast<int>(std::max(old_w + new_w + 44, width));
  list_->resize(list_width, area_->viewport()->height());
}

void MultiRenameView::sync(const app::Dialog& dialog) {
  if (const auto* d = std::get_if<app::dlg::MultiRename>(&dialog)) show_record(*d);
}

void MultiRenameView::show_record(const app::dlg::MultiRename& d) {
  // Shared ownership keeps the rows alive after this method returns, since the row builder in the
  // list's config goes on reading them until a later config replaces it.
  const auto rows =
      std::make_shared<const std::vector<multirename::RenameRow>>(app::multi_rename_rows(d));
  const auto conflicts = std::count_if(rows->begin(), rows->end(),
                                       [](const multirename::RenameRow& r) { return r.conflict; });
  if (conflicts > 0) {
    status_->setText(
        q(i18n::tr_args("multirename-conflicts", {{"count", std::to_string(conflicts)}})));
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(CONFLICT_RED.to_qcolor().name()));
  } else {
    status_->setText(
        q(i18n::tr_args("multirename-to-rename", {{"count", std::to_string(rows->size())}})));
    // Clears the red left by an earlier record that had conflicts.
    status_->setStyleSheet({});
  }
  status_->setProperty("conflicts", static_cast<qlonglong>(conflicts));
  for (std::uint8_t i = 0; i < cases_.size(); ++i)
    style_choice(cases_[i], i == d.case_mode);

  // Measured before the config and place_list, as both the row builder and the list's width read
  // these members.
  old_width_ = preview_column_width(*rows, false);
  new_width_ = preview_column_width(*rows, true);
  ui_widgets::VirtualListConfig cfg;
  cfg.row_count = rows->size();
  cfg.default_font = ui_widgets::monospace_font(11);
  cfg.row_height = RENAME_ROW_HEIGHT;
  cfg.text_size = 11;
  cfg.inset_x = 8;
  cfg.striped = true;
  cfg.row_style = &panel_row_style;
  // Runs later, whenever the list asks for a row. It captures `this` for the widths, which holds
  // because the list sits inside this view's scroll area. An index past the end gives a row
  // without cells.
  cfg.row_builder = [this, rows](std::uint64_t r) {
    ui_widgets::VirtualRow row;
    if (r >= rows->size()) return row;
    const auto& plan = (*rows)[r];
    // Worked out for each row built rather than stored in the config, so a resized viewport
    // changes the cell widths without a new config.
    const auto [old_w, new_w] =
        preview_columns(old_width_, new_width_, static_cast<float>(area_->viewport()->width()));
    const auto color =
        plan.conflict ? ui_widgets::CellColor::of(CONFLICT_RED) : ui_widgets::CellColor::text();
    ui_widgets::VirtualCell from;
    from.text = q(plan.old_name);
    from.width = ui_widgets::CellWidth::fixed(old_w);
    from.color = color;
    ui_widgets::VirtualCell arrow;
    arrow.text = QStringLiteral("→");
    arrow.width = ui_widgets::CellWidth::fixed(ARROW_WIDTH);
    arrow.color = color;
    arrow.centered = true;
    ui_widgets::VirtualCell to;
    to.text = q(plan.new_name);
    to.width = ui_widgets::CellWidth::fixed(new_w);
    to.color = color;
    row.cells = {std::move(from), std::move(arrow), std::move(to)};
    return row;
  };
  list_->set_config(std::move(cfg));
  place_list();
  // Asks for a repaint explicitly, because new rows of the same measured width leave the list's
  // size unchanged and the resize alone would not redraw it.
  list_->update();
}

}  // namespace plimbar::views::dialogs
