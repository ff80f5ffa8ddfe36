/*
 * Shows a two-folder comparison and turns clicks into messages, without changing any direction or
 * mode itself. The constructor builds the widgets once and ends by calling show_record; later
 * records arrive through sync, which calls show_record again on the same widgets. A click travels
 * out through send_, and its effect appears when the next record is shown. The two sync_side and
 * sync_direction helpers decide what a row's cells say, and run as the list builds its rows.
 */
#include "views/dialogs/synchronize_view.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <ui_widgets/fonts.hpp>
#include <ui_widgets/virtual_list.hpp>

#include "i18n/localizer.hpp"
#include "views/dialogs/list_dialog_parts.hpp"
#include "views/file_row.hpp"

namespace plimbar::views::dialogs {

namespace {

namespace sm = app::synchronize_msg;

// Marks both sides and the symbol of a row with direction 2, which is left out of the copy count.
constexpr ui_widgets::Rgba GREY{0.55f, 0.55f, 0.55f, 1.0f};
constexpr float SYMBOL_WIDTH = 28;

using list_parts::GLYPH_WIDTH;
using list_parts::label;
using list_parts::q;
using list_parts::style_choice;

QPushButton* action_button(QWidget* parent, const char* key, bool suggested,
                           app::SynchronizeMessage message, const SendDialog& send) {
  return list_parts::action_button<app::dmsg::Synchronize>(parent, key, suggested,
                                                           std::move(message), send);
}

}  // namespace

// Takes 8 and the symbol column off the list and halves the rest: 400 wide gives (400 - 8 - 28) /
// 2 = 182. The 8 is twice the inset_x set in show_record, so change them together. Lists narrower
// than 36 give 0, not a negative width.
float sync_side_width(float list_width) {
  return std::max(0.0f, (list_width - 8 - SYMBOL_WIDTH) * 0.5f);
}

// The size is kept whole and the name gives way. For 1234 bytes the suffix takes 10 characters, so
// a column with room for 25 leaves 15 to the name. A missing size means no file, while an empty
// file still shows "(0 B)".
std::string sync_side_text(std::optional<std::uint64_t> size, std::string_view name,
                           float side_width) {
  if (!size) return "—";
  const std::string suffix = "  (" + std::to_string(*size) + " B)";
  // The clamp matters because converting a negative float to an unsigned type is undefined.
  const auto n = static_cast<std::size_t>(std::floor(std::max(0.0f, side_width - 4) / GLYPH_WIDTH));
  // Compared before subtracting, since the unsigned difference would wrap to a huge budget when
  // the suffix alone is too long.
  const std::size_t budget = n > suffix.size() ? n - suffix.size() : 0;
  return ellipsize_middle(name, budget) + suffix;
}

std::string_view sync_direction_symbol(std::uint8_t direction) {
  switch (direction) {
    case 0:
      return "→";
    case 1:
      return "←";
    default:
      return "·";
  }
}

SynchronizeView::SynchronizeView(QWidget* parent, const app::dlg::Synchronize& d, SendDialog send)
    : LiveDialogBody(parent), send_(std::move(send)) {
  // From here on the code uses send_, because the parameter send has been moved from.
  setObjectName(QStringLiteral("synchronizeView"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(label(this, i18n::tr("sync-title"), 18));

  auto* modes = new QHBoxLayout;
  modes->setSpacing(6);
  modes->addWidget(label(this, i18n::tr("sync-compare-by"), 11));
  // The message carries the mode wanted, not a flip, so pressing the button of the current mode
  // asks for that same mode again.
  auto mode_button = [&](const char* key, bool value) {
    auto* b = list_parts::choice_button<app::dmsg::Synchronize>(
        this, key, app::SynchronizeMessage{sm::CompareTimeToggled{value}}, send_);
    modes->addWidget(b);
    return b;
  };
  by_size_ = mode_button("sync-mode-namesize", false);
  by_time_ = mode_button("sync-mode-namesizetime", true);
  modes->addStretch(1);
  col->addLayout(modes);

  list_ = new ui_widgets::VirtualList(this);
  list_->setObjectName(QStringLiteral("sync-list"));
  col->addWidget(list_, 1);

  auto* hint = label(this, i18n::tr("sync-hint"), 10);
  hint->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgbF(0.6, 0.6, 0.6).name()));
  col->addWidget(hint);
  count_ = label(this, {}, 11);
  count_->setObjectName(QStringLiteral("sync-count"));
  col->addWidget(count_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(action_button(this, "button-cancel", false, sm::Cancel{}, send_));
  buttons->addWidget(action_button(this, "sync-confirm", true, sm::Confirm{}, send_));
  col->addLayout(buttons);
  // Must come last: show_record uses both mode buttons, the count label and the list without
  // checking them for null.
  show_record(d);
}

// A dialog of another kind gives a null pointer here and leaves the view as it was.
void SynchronizeView::sync(const app::Dialog& dialog) {
  if (const auto* d = std::get_if<app::dlg::Synchronize>(&dialog)) show_record(*d);
}

void SynchronizeView::show_record(const app::dlg::Synchronize& d) {
  style_choice(by_size_, !d.compare_time);
  style_choice(by_time_, d.compare_time);
  // Directions 0, 1 and 2 on three rows give a count of 2.
  const auto copied = std::count_if(d.rows.begin(), d.rows.end(),
                                    [](const app::SyncRow& r) { return r.direction != 2; });
  count_->setText(q(i18n::tr_args("sync-count", {{"count", std::to_string(copied)}})));

  // The callbacks run after this call returns, so they own what they need: the row builder shares
  // one constant copy of the rows, and the click and scroll handlers copy send_.
  ui_widgets::VirtualListConfig cfg;
  const std::uint64_t n = d.rows.size();
  cfg.row_count = n;
  // With 5 rows a selection of 9 becomes 4. The inner maximum keeps an empty list from computing 0
  // - 1 in unsigned arithmetic; it gives cursor 0 instead.
  cfg.cursor = std::min<std::uint64_t>(d.selected, std::max<std::uint64_t>(n, 1) - 1);
  if (d.scroll_request.row)
    cfg.scroll_request = {ui_widgets::ListScrollRequest::MAKE_VISIBLE,
                          static_cast<double>(*d.scroll_request.row), d.scroll_request.token};
  cfg.default_font = ui_widgets::monospace_font(11);
  cfg.row_height = SYNC_ROW_HEIGHT;
  cfg.text_size = 11;
  cfg.inset_x = 4;
  cfg.striped = true;
  cfg.row_style = &panel_row_style;
  // Rows are built for the width the list has when they are painted.
  cfg.row_builder = [list = list_, rows = std::make_shared<const std::vector<app::SyncRow>>(
                                       d.rows)](std::uint64_t r) {
    ui_widgets::VirtualRow row;
    // An index past the end yields a row without cells rather than a read outside the vector.
    if (r >= rows->size()) return row;
    const app::SyncRow& s = (*rows)[r];
    const float side = sync_side_width(static_cast<float>(list->width()));
    const auto color =
        s.direction == 2 ? ui_widgets::CellColor::of(GREY) : ui_widgets::CellColor::text();
    ui_widgets::VirtualCell left;
    // Presence comes from on_left, not from the size, so that a missing file and a file of 0 bytes
    // look different.
    left.text =
        q(sync_side_text(s.on_left ? std::optional(s.left_size) : std::nullopt, s.name, side));
    left.color = color;
    ui_widgets::VirtualCell symbol;
    symbol.text = q(sync_direction_symbol(s.direction));
    symbol.width = ui_widgets::CellWidth::fixed(SYMBOL_WIDTH);
    symbol.centered = true;
    symbol.color = color;
    ui_widgets::VirtualCell right;
    right.text =
        q(sync_side_text(s.on_right ? std::optional(s.right_size) : std::nullopt, s.name, side));
    right.color = color;
    row.cells = {std::move(left), std::move(symbol), std::move(right)};
    return row;
  };
  // Sends the row index alone; the receiver picks the next direction.
  cfg.on_click = [send = send_](std::uint64_t r) { send(app::dmsg::Synchronize{sm::CycleRow{r}}); };
  // The height sent must stay the one in cfg.row_height, or offset and rows would no longer agree
  // for the receiver.
  cfg.on_scroll = [send = send_](float offset, float viewport) {
    send(app::dmsg::Synchronize{sm::ListScrolled{offset, viewport, SYNC_ROW_HEIGHT}});
  };
  list_->set_config(std::move(cfg));
  list_->update();
}

}  // namespace plimbar::views::dialogs
