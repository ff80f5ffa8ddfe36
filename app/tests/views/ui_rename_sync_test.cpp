// The synchronize and multi-rename dialog views offscreen: their rows, colours and counts for a
// record, the messages their controls send, and how a kept view follows its record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <ui_widgets/virtual_list.hpp>

#include "views/dialogs/dialog_views.hpp"
#include "views/dialogs/multi_rename_view.hpp"
#include "views/dialogs/synchronize_view.hpp"

namespace plimbar::views::dialogs {
namespace {

using ui_widgets::CellColor;
using ui_widgets::VirtualList;

// A dialog drawn on a layer of the window's size; what it sends is kept.
struct Shown {
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  QWidget* view = nullptr;

  // The view fills a layer of the given size, and pending events run before a test reads any
  // geometry, so list, viewport and scroll bar widths are settled ones.
  explicit Shown(const app::Dialog& dialog, int width = 1000, int height = 800) {
    auto* layout = new QVBoxLayout(&layer);
    layout->setContentsMargins(0, 0, 0, 0);
    view = dialog_view(&layer, dialog, {},
                       [this](app::DialogMessage m) { sent.push_back(std::move(m)); });
    layout->addWidget(view);
    layer.resize(width, height);
    layer.show();
    QApplication::processEvents();
  }
  template <class T = QWidget>
  T* find(const char* name) const {
    return view->findChild<T*>(QString::fromLatin1(name));
  }
  std::string text(const char* name) const { return find<QLabel>(name)->text().toStdString(); }
  VirtualList* list(const char* name) const { return find<VirtualList>(name); }
  // Asks the list's row builder directly, so nothing has to be painted or scrolled into view. The
  // row must be below row_count.
  std::vector<std::string> cells(const char* list_name, std::uint64_t row) const {
    std::vector<std::string> out;
    for (const auto& c : list(list_name)->config().row_builder(row).cells)
      out.push_back(c.text.toStdString());
    return out;
  }
  std::vector<CellColor> colours(const char* list_name, std::uint64_t row) const {
    std::vector<CellColor> out;
    for (const auto& c : list(list_name)->config().row_builder(row).cells)
      out.push_back(c.color);
    return out;
  }
  // M is the message and Outer the dialog kind that wraps it; nullptr means nothing was sent, or
  // that the newest message is a different one. The result points into sent, so read it before the
  // next click or key press, which may make the vector reallocate.
  template <class M, class Outer>
  const M* last() const {
    if (sent.empty()) return nullptr;
    const auto* outer = std::get_if<Outer>(&sent.back());
    return outer ? std::get_if<M>(&outer->message) : nullptr;
  }
};

// Synchronize --------------------------------------------------------------------------------

app::SyncRow row(const char* name, bool left, bool right, std::uint8_t direction) {
  // Sizes are 120 on the left and 7 on the right, so swapped sides show up in the text. Direction
  // 0 copies left to right, 1 right to left, and 2 copies nothing.
  app::SyncRow r;
  r.name = name;
  r.on_left = left;
  r.on_right = right;
  r.direction = direction;
  r.left_size = left ? 120 : 0;
  r.right_size = right ? 7 : 0;
  return r;
}

TEST(SynchronizeView, SideTextShortensTheNameToTheSideWidth) {
  EXPECT_EQ(sync_side_width(136), 50.0f);
  EXPECT_EQ(sync_side_width(10), 0.0f);
  // P = 100: 14 characters, 11 of them the suffix "  (12345 B)", 3 for the name.
  EXPECT_EQ(sync_side_text(12345, "abcdefghijklmnopqrstuvwxyz0123", 100), "a…3  (12345 B)");
  // One digit fewer makes the suffix 10 characters, so 4 remain for the name: two from the front,
  // the ellipsis and the last character.
  EXPECT_EQ(sync_side_text(1234, "abcdefghijklmnopqrstuvwxyz0123", 100), "ab…3  (1234 B)");
  EXPECT_EQ(sync_side_text(1, "short.txt", 400), "short.txt  (1 B)");
  // No size means the file is missing on that side, and the name is then ignored.
  EXPECT_EQ(sync_side_text(std::nullopt, "x", 400), "—");
  EXPECT_EQ(sync_direction_symbol(0), "→");
  EXPECT_EQ(sync_direction_symbol(1), "←");
  EXPECT_EQ(sync_direction_symbol(2), "·");
}

TEST(SynchronizeView, RowsSymbolsGreyCountAndClicks) {
  app::dlg::Synchronize d;
  d.rows = {row("left.txt", true, false, 0), row("right.txt", false, true, 1),
            row("same.txt", true, true, 2)};
  d.selected = 99;  // beyond the last row: the cursor sits on the last
  Shown v(d);
  auto* list = v.list("sync-list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->config().row_count, 3u);
  EXPECT_EQ(list->config().cursor, 2u);
  EXPECT_EQ(v.cells("sync-list", 0), (std::vector<std::string>{"left.txt  (120 B)", "→", "—"}));
  EXPECT_EQ(v.cells("sync-list", 1), (std::vector<std::string>{"—", "←", "right.txt  (7 B)"}));
  EXPECT_EQ(v.cells("sync-list", 2)[1], "·");
  const CellColor grey = CellColor::of({0.55f, 0.55f, 0.55f, 1.0f});
  EXPECT_EQ(v.colours("sync-list", 2), (std::vector<CellColor>(3, grey)));
  EXPECT_EQ(v.colours("sync-list", 0), (std::vector<CellColor>(3, CellColor::text())));
  // Rows with direction 0 or 1 are counted; the third has direction 2 and is left out, so three
  // rows give 2.
  EXPECT_EQ(v.text("sync-count"), "2 file(s) will be copied.");

  // A click on the second row cycles it.
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(40, static_cast<int>(SYNC_ROW_HEIGHT * 1.5)));
  // One and a half row heights down is the middle of the second row, which is index 1 counted from
  // zero.
  const auto* cycle = v.last<app::synchronize_msg::CycleRow, app::dmsg::Synchronize>();
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(cycle->row, 1u);

  // The highlighted mode follows the record; pressing it sends its value again.
  auto* by_time = v.find<QPushButton>("sync-mode-namesizetime");
  EXPECT_TRUE(is_suggested(by_time));
  EXPECT_FALSE(is_suggested(v.find<QPushButton>("sync-mode-namesize")));
  QTest::mouseClick(by_time, Qt::LeftButton);
  const auto* mode = v.last<app::synchronize_msg::CompareTimeToggled, app::dmsg::Synchronize>();
  ASSERT_NE(mode, nullptr);
  // The message carries the mode's own value, not a flip: the button that is already highlighted
  // still sends true.
  EXPECT_TRUE(mode->on);
  QTest::mouseClick(v.find<QPushButton>("sync-confirm"), Qt::LeftButton);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_NE((v.last<app::synchronize_msg::Confirm, app::dmsg::Synchronize>()), nullptr);

  // The kept view follows the record: the count, the symbols and the mode.
  d.rows[0].direction = 2;
  d.compare_time = false;
  EXPECT_TRUE(update_dialog_view(v.view, d));
  EXPECT_EQ(v.list("sync-list"), list);
  EXPECT_EQ(v.text("sync-count"), "1 file(s) will be copied.");
  EXPECT_EQ(v.cells("sync-list", 0)[1], "·");
  EXPECT_TRUE(is_suggested(v.find<QPushButton>("sync-mode-namesize")));
}

TEST(SynchronizeView, NoRows) {
  Shown v(app::dlg::Synchronize{});
  EXPECT_EQ(v.list("sync-list")->config().row_count, 0u);
  EXPECT_EQ(v.text("sync-count"), "0 file(s) will be copied.");
}

// Multi-rename -------------------------------------------------------------------------------

app::dlg::MultiRename rename_record(std::vector<std::string> names) {
  app::dlg::MultiRename d;
  for (auto& n : names)
    d.entries.push_back({std::move(n), std::nullopt, 0, 0, false, false});
  d.folder = "photos";
  return d;
}

// Inputs carry their number in the "field" property, the same number that TextChanged sends as its
// index. An input without the property would read as 0, so it could be taken for the name
// template.
QLineEdit* field(const Shown& v, int index) {
  for (auto* e : v.view->findChildren<QLineEdit*>())
    if (e->property("field").toInt() == index) return e;
  return nullptr;
}

TEST(MultiRenameView, PreviewStatusLineAndRedRows) {
  auto d = rename_record({"a.txt", "b.txt", "c.doc"});
  // A fixed name without a counter: a.txt and b.txt both become same.txt and clash, while c.doc
  // becomes same.doc and stays clear. Both clashing rows count, hence 2 conflicts and not 1.
  d.name_template = "same";
  Shown v(d);
  auto* list = v.list("multirename-preview");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->config().row_count, 3u);
  EXPECT_EQ(v.cells("multirename-preview", 0),
            (std::vector<std::string>{"a.txt", "→", "same.txt"}));
  const CellColor red = CellColor::of({0.9f, 0.3f, 0.3f, 1.0f});
  EXPECT_EQ(v.colours("multirename-preview", 1), (std::vector<CellColor>(3, red)));
  EXPECT_EQ(v.colours("multirename-preview", 2), (std::vector<CellColor>(3, CellColor::text())));
  auto* status = v.find<QLabel>("multirename-status");
  EXPECT_EQ(status->text().toStdString(), "2 conflict(s) — those rows are skipped.");
  EXPECT_TRUE(status->styleSheet().contains(QColor::fromRgbF(0.9, 0.3, 0.3).name()));

  // The record changes as the user types: the same view shows the new plan.
  auto* name = field(v, 0);
  name->setFocus();
  d.name_template = "[N]_[C]";
  d.counter_digits = " 2 ";
  d.case_mode = 1;
  EXPECT_TRUE(update_dialog_view(v.view, d));
  EXPECT_EQ(field(v, 0), name);
  // In the third row [N] is c and the counter has reached 3, padded to two digits because the
  // spaces around "2" are ignored. That gives c_03.doc, and case mode 1 then raises the extension
  // as well as the name.
  EXPECT_EQ(v.cells("multirename-preview", 2)[2], "C_03.DOC");
  EXPECT_EQ(status->text().toStdString(), "3 file(s) to rename.");
  // The label is kept across updates, so its red has to be cleared once the conflicts are gone.
  EXPECT_TRUE(status->styleSheet().isEmpty());
  EXPECT_TRUE(is_suggested(v.find<QPushButton>("multirename-case-upper")));
  EXPECT_FALSE(is_suggested(v.find<QPushButton>("multirename-case-none")));
}

TEST(MultiRenameView, FieldsSendTheirTextsAndEnterConfirms) {
  auto d = rename_record({"a.txt"});
  d.counter_step = "5";
  Shown v(d);
  EXPECT_EQ(field(v, 0)->text(), "[N]");
  EXPECT_EQ(field(v, 3)->text(), "5");
  EXPECT_EQ(field(v, 0)->objectName(), DIALOG_INPUT_ID);
  for (int i = 0; i < 7; ++i) {
    auto* input = field(v, i);
    ASSERT_NE(input, nullptr) << i;
    // Some fields start with text, such as "[N]" and "5". The message carries the whole text of
    // the input, so without clearing, the x would arrive joined to what was there.
    input->clear();
    QTest::keyClicks(input, "x");
    const auto* t = v.last<app::multi_rename_msg::TextChanged, app::dmsg::MultiRename>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text, "x");
    EXPECT_EQ(t->index, i);
  }
  QTest::keyClick(field(v, 2), Qt::Key_Return);
  EXPECT_NE((v.last<app::multi_rename_msg::Confirm, app::dmsg::MultiRename>()), nullptr);
  QTest::mouseClick(v.find<QPushButton>("multirename-case-title-all"), Qt::LeftButton);
  const auto* c = v.last<app::multi_rename_msg::CaseSelected, app::dmsg::MultiRename>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, 4);
  QTest::mouseClick(v.find<QPushButton>("button-cancel"), Qt::LeftButton);
  EXPECT_NE((v.last<app::multi_rename_msg::Cancel, app::dmsg::MultiRename>()), nullptr);
}

TEST(MultiRenameView, EqualColumnsOrMeasuredColumnsThatScrollSideways) {
  // Widths: characters × 6.82 + 8; equal halves while both fit.
  EXPECT_FLOAT_EQ(preview_column_width({{"abc", "abcdefghij", false}}, false), 3 * 6.82f + 8);
  // Characters are counted, not bytes: é takes two bytes in UTF-8 but measures 6.82 + 8 = 14.82.
  // The last argument picks the new names instead of the old ones.
  EXPECT_FLOAT_EQ(preview_column_width({{"abc", "é", false}}, true), 6.82f + 8);
  EXPECT_FLOAT_EQ(preview_column_width({}, true), 8);
  // 544 less two columns of 250 leaves 44 for the rest. The wider column needs 200, which fits in
  // 250, so both get equal halves; the 300 on the next line does not fit, so the measured widths
  // stand.
  EXPECT_EQ(preview_columns(100, 200, 544), (std::pair<float, float>{250, 250}));
  EXPECT_EQ(preview_columns(100, 300, 544), (std::pair<float, float>{100, 300}));

  Shown v(rename_record({"a.txt", "b.txt"}));
  auto* area = v.find<QScrollArea>("multirename-preview-area");
  auto* list = v.list("multirename-preview");
  EXPECT_EQ(list->width(), area->viewport()->width());
  EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);

  auto d = rename_record({"a.txt", "b.txt"});
  // Both new names are 404 characters long with the extension, so their column measures 404 × 6.82
  // + 8 = 2763.28, far more than the layer's width of 1000. The list must then outgrow the
  // viewport and the area must scroll.
  d.name_template = std::string(400, 'n');
  EXPECT_TRUE(update_dialog_view(v.view, d));
  QApplication::processEvents();
  EXPECT_GT(list->width(), area->viewport()->width());
  EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
  // The long name is whole.
  EXPECT_EQ(v.cells("multirename-preview", 0)[2], std::string(400, 'n') + ".txt");
}

}  // namespace
}  // namespace plimbar::views::dialogs
