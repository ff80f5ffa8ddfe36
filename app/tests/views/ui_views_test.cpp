/*
 * Drives the main window with Qt key and mouse events and checks both the messages it sends and
 * what it shows afterwards. Many tests open a Window on a temporary folder: events fill sent,
 * settle() lets the messages take effect in the panels, and sync() redraws the view from the
 * input. settle() takes the messages out of sent, so a test that inspects them does so first. A
 * test that changes a panel or the input by hand has to call sync() itself. Other tests call the
 * text, width and routing functions directly, without a window.
 */
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "vfs/results_vfs.hpp"
#include "view_fixture.hpp"
#include "views/main_window_view.hpp"

namespace plimbar::views {
namespace {

using testing::TempDir;
using testing::Window;

// Numbering from 1000 gives names of equal length, so sorting by name is also sorting by number.
// Each file has 10 bytes, which the expected sizes in the status line build on.
TempDir folder_of(int files) {
  TempDir dir;
  for (int i = 0; i < files; ++i)
    dir.file("f" + std::to_string(1000 + i) + ".txt", 10);
  return dir;
}

TEST(FileListView, KeysMoveTheCursor) {
  const TempDir dir = folder_of(200);
  Window w(dir.path.string());
  w.left_list()->setFocus();
  w.settle();
  ASSERT_EQ(w.left().row_count(), 201u);  // ".." and 200 files
  struct Step {
    Qt::Key key;
    std::size_t cursor;
  };
  // Each step starts where the one before it ended: 0, 1, 2, 1, then End to the last row, 200, and
  // Home back to 0. Reordering the steps changes the expected values.
  const Step steps[] = {
      {Qt::Key_Down, 1},  {Qt::Key_Down, 2}, {Qt::Key_Up, 1},
      {Qt::Key_End, 200}, {Qt::Key_Home, 0}, {Qt::Key_PageDown, 0 /* checked below */},
  };
  for (const auto& s : steps) {
    QTest::keyClick(w.left_list(), s.key);
    w.settle();
    if (s.key == Qt::Key_PageDown) {
      // How far a page goes depends on the height of the list, so the test asks only for more than
      // a single step.
      EXPECT_GT(w.left().cursor, 1u);
    } else {
      EXPECT_EQ(w.left().cursor, s.cursor) << s.key;
    }
    // The list draws the panel's cursor and keeps it in view.
    EXPECT_EQ(w.left_list()->config().cursor, std::optional<std::uint64_t>(w.left().cursor));
    // The range is half open: last is the first row no longer visible.
    const auto [first, last] = w.left_list()->visible_range();
    EXPECT_TRUE(w.left().cursor >= first && w.left().cursor < last) << s.key;
  }
}

TEST(FileListView, InsertAndSpaceMark) {
  const TempDir dir = folder_of(5);
  Window w(dir.path.string());
  w.left_list()->setFocus();
  // Moves off the ".." row, so that the marks below fall on a file.
  QTest::keyClick(w.left_list(), Qt::Key_Down);
  // Settling takes the Down message out of sent, so that the two keys below are at index 0 and 1.
  w.settle();
  w.commands.clear();
  QTest::keyClick(w.left_list(), Qt::Key_Insert);
  QTest::keyClick(w.left_list(), Qt::Key_Space);
  ASSERT_EQ(w.sent.size(), 2u);
  const auto* insert = std::get_if<view_msg::Key>(&w.sent[0]);
  const auto* space = std::get_if<view_msg::Key>(&w.sent[1]);
  ASSERT_TRUE(insert && space);
  EXPECT_EQ(insert->key, cmd::ChordKey{cmd::NamedKey::Insert});
  EXPECT_EQ(space->key, cmd::ChordKey{cmd::NamedKey::Space});
  w.settle();
  // Both keys run the same command, which toggles the mark. It leaves the cursor where it is, so
  // Space hits the row that Insert has just marked and clears it again; with a moving cursor two
  // files would be marked.
  EXPECT_EQ(w.commands,
            (std::vector<cmd::Command>{cmd::CommandId::MarkPlus, cmd::CommandId::MarkPlus}));
  EXPECT_TRUE(w.left().selection.marked.empty());  // marked, then unmarked
  QTest::keyClick(w.left_list(), Qt::Key_Insert);
  w.settle();
  EXPECT_EQ(w.left().selection.marked.size(), 1u);
  EXPECT_EQ(w.view.content()->panel(0)->status()->text().toStdString(),
            "1 of 5 files selected (10 B of 50 B)");
}

TEST(FileListView, HeaderClicksSort) {
  const TempDir dir = folder_of(3);
  Window w(dir.path.string());
  auto* list = w.view.content()->panel(0)->file_list();
  EXPECT_EQ(list->header_button(panel::SortColumn::Name)->text().toStdString(), "Name ▲");
  EXPECT_EQ(list->header_button(panel::SortColumn::Size)->text().toStdString(), "Size");
  const panel::SortColumn columns[] = {panel::SortColumn::Size, panel::SortColumn::Date,
                                       panel::SortColumn::Ext, panel::SortColumn::Name};
  // Sent is cleared for each column and nothing settles inside the loop, so each click is checked
  // alone. Name comes last although the list is already sorted by it: that click must send a
  // message too.
  for (auto col : columns) {
    w.sent.clear();
    QTest::mouseClick(list->header_button(col), Qt::LeftButton);
    ASSERT_EQ(w.sent.size(), 1u);
    const auto& m = std::get<view_msg::Panel>(w.sent[0]);
    EXPECT_EQ(m.side, 0);
    ASSERT_TRUE(std::holds_alternative<panel::msg::SortBy>(m.message));
    EXPECT_EQ(std::get<panel::msg::SortBy>(m.message).column, col);
  }
  w.settle();
}

TEST(FileListView, ColumnWidthsFollowTheWidth) {
  struct Case {
    float w, name;
  };
  // The other columns take 440: 1000 leaves 560 for the name. At 300 the remainder would be
  // negative, so the minimum of 140 applies, and 580 is the width at which the remainder just
  // reaches that minimum.
  for (const Case c : {Case{300, 140}, Case{1000, 560}, Case{580, 140}}) {
    EXPECT_FLOAT_EQ(name_column_width(c.w), c.name);
  }
}

TEST(FileListView, ErrorAndLoadingLines) {
  const TempDir dir = folder_of(2);
  auto panel = testing::listed_panel(dir.path.string());
  FileListView view(nullptr);
  view.resize(800, 400);
  // The input holds a function that returns the local panel's address, not a copy. Changes made to
  // the panel in the loop are therefore seen by the next sync, and the panel must outlive the
  // input.
  FileListInput input{[&panel] { return &panel; }, nullptr, true, 1};
  struct Case {
    bool loading, empty;
    std::optional<std::string> error;
    std::string expect;
  };
  // The loading line is for an empty list only: while entries are there, a reload shows no text
  // over them.
  const Case cases[] = {
      {true, true, std::nullopt, "Loading..."},
      {true, false, std::nullopt, ""},
      {false, true, "Permission denied", "Error: Permission denied"},
      {false, false, std::nullopt, ""},
  };
  // Kept aside because the loop empties the panel and later cases need the entries back.
  const auto entries = panel.entries;
  for (const auto& c : cases) {
    panel.loading = c.loading;
    panel.error = c.error;
    panel.entries = c.empty ? std::vector<plugin_host::VfsEntry>{} : entries;
    // The entries are replaced directly and not through a panel message, so the row order derived
    // from them has to be recomputed before the view reads it.
    panel.recompute_order();
    view.sync(input);
    // Fluent wraps arguments in isolation marks; compare without them.
    QString shown = view.status_label()->text();
    shown.remove(QChar(0x2068)).remove(QChar(0x2069));
    EXPECT_EQ(shown.toStdString(), c.expect);
    // The view is not shown in this test, so isVisible() would be false in each case.
    // isVisibleTo() tells whether the label would appear together with the view.
    EXPECT_EQ(view.status_label()->isVisibleTo(&view), !c.expect.empty());
  }
}

// A long error (a refused host key names the key file and the fingerprint) wraps within the
// shown width of a narrow panel instead of running past its edge.
TEST(FileListView, ALongErrorWrapsWithinThePanel) {
  const TempDir dir = folder_of(1);
  auto panel = testing::listed_panel(dir.path.string());
  // Without entries the list has nothing to draw, and the error line takes its place.
  panel.entries.clear();
  panel.recompute_order();
  panel.error = "host key for 127.0.0.1 port 2222 differs from the one in " + std::string(40, 'k') +
                "/known_hosts; the server offered ssh-ed25519 SHA256:" + std::string(43, 'f') +
                ". Remove the old line from that file only if you know why.";
  FileListView view(nullptr);
  view.resize(400, 400);
  view.show();
  FileListInput input{[&panel] { return &panel; }, nullptr, true, 1};
  view.sync(input);
  // Lets the layout give the label its width and wrapped height; measured earlier, they would not
  // be final.
  QApplication::processEvents();
  const QLabel* status = view.status_label();
  EXPECT_TRUE(status->wordWrap());
  EXPECT_LE(status->width(), view.width());
  // More than two line heights means that the text takes at least three lines and was not just cut
  // off at the edge.
  EXPECT_GT(status->height(), 2 * status->fontMetrics().height());
}

TEST(PanelView, StatusLine) {
  TempDir dir;
  for (int i = 0; i < 5; ++i)
    dir.file("f" + std::to_string(i), 1000);
  dir.folder("d1");
  dir.folder("d2");
  auto p = testing::listed_panel(dir.path.string());
  // Folders count as items but add no bytes: five files of 1000 bytes and two folders give 7 items
  // and 5.0 kB.
  EXPECT_EQ(status_line(p, false, 1), "7 items (5.0 kB)");
  p.selection.marked = {"f0", "f1", "d1"};
  // d1 is one of the 3 marked names, but only f0 and f1 add to the 2.0 kB.
  EXPECT_EQ(status_line(p, false, 1), "3 of 7 files selected (2.0 kB of 5.0 kB)");
  p.selection.marked.clear();
  p.show_hidden = true;
  (void)p.update(panel::msg::SetFilter{std::string("*.txt")});
  p.finder.quick_find = "re";
  // None of the files ends in .txt, yet the two folders remain: the filter does not apply to them.
  // The quick find text is shown but does not reduce the count.
  EXPECT_EQ(status_line(p, false, 1), "2 items (0 B)  [hidden]  filter: *.txt  find: re");
}

TEST(PanelView, PathBarText) {
  TempDir dir;
  auto p = testing::listed_panel(dir.path.string());
  EXPECT_EQ(path_bar_text(p), dir.path.string());
  p.stores.nested.push_back({dir.path.string(), "a.zip", vfs::local_vfs()});
  struct Case {
    const char* inner;
    const char* expect;
  };
  for (const Case c : {Case{"/", "a.zip/"}, Case{"/docs/x", "a.zip/docs/x"}}) {
    // The path and the editor's text are set together, as they are when no edit is under way.
    p.path = p.path_editor.path_text = c.inner;
    EXPECT_EQ(path_bar_text(p), c.expect);
  }
  // The second level has an empty label, which is shown as "(mount)". The labels are joined from
  // the outermost inwards; the "/docs" at which this level was entered does not appear in the
  // text.
  p.stores.nested.push_back({"/docs", "", vfs::local_vfs()});
  p.path = p.path_editor.path_text = "/";
  EXPECT_EQ(path_bar_text(p), "a.zip/(mount)/");
}

// Typing into the path editor of a panel inside an archive keeps the text as typed (the label
// is not put in front again), and Enter goes where the text says.
TEST(PanelView, PathEditorInsideAnArchive) {
  TempDir dir;
  dir.folder("docs");
  Window w(dir.path.string());
  auto& p = w.left();
  p.stores.nested.push_back({dir.path.string(), "a.zip", vfs::local_vfs()});
  p.path = p.path_editor.path_text = "/";
  // The panel was changed by hand and not by a message, so the view has to be brought up to date
  // here.
  w.view.sync(w.input);
  auto* editor = w.view.content()->panel(0)->path_editor();
  ASSERT_EQ(editor->text().toStdString(), "a.zip/");
  editor->setFocus();
  // Puts the cursor behind the text without a selection. If the text were selected, the first key
  // would replace "a.zip/" instead of adding to it.
  editor->end(false);
  QTest::keyClicks(editor, "docs");
  std::vector<std::string> edited;
  for (const auto& m : w.sent) {
    const auto& pm = std::get<view_msg::Panel>(m).message;
    edited.push_back(std::get<panel::msg::PathEdited>(pm).text);
  }
  // The messages carry the path inside the archive, with the label taken off: the editor shows
  // "a.zip/d" and the panel receives "/d". Each key sends the whole text.
  EXPECT_EQ(edited, (std::vector<std::string>{"/d", "/do", "/doc", "/docs"}));
  w.settle();
  // The panel's text comes back with the label in front exactly once. Backspace and another letter
  // repeat the round trip, so a label added twice would show up as "a.zip/a.zip/…".
  EXPECT_EQ(editor->text().toStdString(), "a.zip/docs");
  QTest::keyClick(editor, Qt::Key_Backspace);
  w.settle();
  EXPECT_EQ(editor->text().toStdString(), "a.zip/doc");
  QTest::keyClick(editor, Qt::Key_S);
  w.settle();
  ASSERT_EQ(editor->text().toStdString(), "a.zip/docs");

  w.sent.clear();
  QTest::keyClick(editor, Qt::Key_Return);
  ASSERT_EQ(w.sent.size(), 1u);  // the submission only: Enter does not also open the cursor row
  EXPECT_TRUE(std::holds_alternative<panel::msg::PathSubmitted>(
      std::get<view_msg::Panel>(w.sent[0]).message));
  w.settle();
  EXPECT_EQ(p.path, "/docs");
  EXPECT_EQ(p.stores.nested.size(), 1u);  // still inside the archive
}

TEST(PanelView, PathEditRoutes) {
  TempDir dir;
  auto p = testing::listed_panel(dir.path.string());
  // Outside an archive the text has no label to take off, so it passes through unchanged and is
  // submitted in the usual way.
  const auto local = route_path_edit(p, "/usr");
  ASSERT_TRUE(local.edit.has_value());
  EXPECT_EQ(std::get<panel::msg::PathEdited>(*local.edit).text, "/usr");
  EXPECT_TRUE(std::holds_alternative<panel::msg::PathSubmitted>(local.submit));

  p.stores.nested.push_back({dir.path.string(), "a.zip", vfs::local_vfs()});
  struct Case {
    const char* text;
    std::optional<std::string> edit;
    std::optional<std::string> navigate_local;
  };
  // The label is removed and the rest becomes an absolute path inside the archive; with nothing
  // after the label, that is the root "/". Text without the label gives no edit, since it is no
  // path inside the archive, and its submission navigates the local file system instead.
  const Case cases[] = {
      {"a.zip/x/y", "/x/y", std::nullopt},
      {"a.zip/", "/", std::nullopt},
      {"a.zip", "/", std::nullopt},
      {"/home", std::nullopt, "/home"},  // a location outside the archive
  };
  for (const auto& c : cases) {
    const auto r = route_path_edit(p, c.text);
    EXPECT_EQ(r.edit.has_value(), c.edit.has_value()) << c.text;
    if (c.edit) {
      EXPECT_EQ(std::get<panel::msg::PathEdited>(*r.edit).text, *c.edit) << c.text;
    }
    // The two kinds of submission exclude each other, and std::get would throw on the wrong one.
    if (c.navigate_local) {
      EXPECT_EQ(std::get<panel::msg::NavigateLocal>(r.submit).path, *c.navigate_local);
    } else {
      EXPECT_TRUE(std::holds_alternative<panel::msg::PathSubmitted>(r.submit)) << c.text;
    }
  }
}

TEST(MainWindowView, ToolbarAndFunctionKeys) {
  TempDir dir;
  Window w(dir.path.string());
  for (std::size_t i = 0; i < TOOLBAR_START.size(); ++i) {
    EXPECT_TRUE(w.view.toolbar_button(i)->isEnabled()) << i;
  }
  EXPECT_EQ(w.view.toolbar_button(0)->text().toStdString(), "Terminal");
  EXPECT_FALSE(w.view.update_button()->isVisibleTo(&w.view));
  w.input.update_available = true;
  w.view.sync(w.input);
  QApplication::processEvents();  // the toolbar lays its widgets out later
  EXPECT_TRUE(w.view.update_button()->isVisibleTo(&w.view));

  const auto& fn = w.view.content()->function_keys();
  // A position is not the key number minus one throughout: index 4 is F5 but index 8 is F10,
  // because one number in between has no button.
  ASSERT_EQ(fn.size(), 9u);
  EXPECT_EQ(fn[4]->text().toStdString(), "F5 Copy");
  EXPECT_EQ(fn[8]->text().toStdString(), "F10 Quit");
  w.sent.clear();
  QTest::mouseClick(fn[4], Qt::LeftButton);
  QTest::mouseClick(w.view.about_button(), Qt::LeftButton);
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(std::get<view_msg::Command>(w.sent[0]).command, cmd::Command(cmd::CommandId::Copy));
  EXPECT_EQ(std::get<view_msg::Command>(w.sent[1]).command, cmd::Command(cmd::CommandId::About));
}

TEST(MainWindowView, TerminalAndAttributesNeedALocalPanel) {
  TempDir dir;
  dir.file("a.txt", 1);
  Window w(dir.path.string());
  for (const char* scheme : {"search", "trash"}) {
    // The file system of the right panel is replaced directly, so it shows a list of results
    // instead of a folder. The left panel stays local for the second half of the loop.
    w.panels[1].vfs = std::make_shared<vfs::ResultsVfs>(
        std::vector<std::string>{(dir.path / "a.txt").string()}, scheme);
    w.input.active_side = 1;
    w.view.sync(w.input);
    for (std::size_t i = 0; i < TOOLBAR_START.size(); ++i) {
      // Only the first two buttons need a local folder; those from index 2 on stay enabled for a
      // result list too.
      EXPECT_EQ(w.view.toolbar_button(i)->isEnabled(), i >= 2) << scheme << " " << i;
    }
    w.sent.clear();
    // The disabled button must swallow the click, so no command reaches a panel that could not
    // carry it out.
    QTest::mouseClick(w.view.toolbar_button(0), Qt::LeftButton);
    EXPECT_TRUE(w.sent.empty());
    w.input.active_side = 0;  // back to the local side: enabled on the next sync
    w.view.sync(w.input);
    EXPECT_TRUE(w.view.toolbar_button(0)->isEnabled());
  }
}

TEST(MainContentView, ButtonBarAndExtensionIcons) {
  TempDir dir;
  Window w(dir.path.string());
  w.input.button_bar = {{"Copy it", "cm_Copy"}, {"Nope", "cm_NoSuchCommand"}};
  w.view.sync(w.input);
  auto* bar = w.view.content()->button_bar();
  EXPECT_TRUE(bar->isVisibleTo(&w.view));
  // An entry whose command name is unknown gets no button, so one of the two is left.
  EXPECT_EQ(bar->findChildren<QPushButton*>().size(), 1);
  // With no usable entry the bar is hidden altogether and does not stay as an empty strip.
  w.input.button_bar = {{"Nope", "cm_NoSuchCommand"}};
  w.view.sync(w.input);
  EXPECT_FALSE(bar->isVisibleTo(&w.view));

  auto packer = [](std::string id, std::vector<std::string> exts, std::optional<char32_t> icon) {
    plugin_host::PluginManifest m;
    m.id = std::move(id);
    m.packer = plugin_host::PackerSpec{};
    m.packer->extensions = std::move(exts);
    m.packer->icon = icon;
    return m;
  };
  // Extensions lose a leading dot and become lower case, so ".TGZ" turns into "tgz". A compound
  // one is also entered under its last part: "tar.zst" adds "zst". The second packer names no
  // icon, and its extensions get 0xF410; "zip", claimed by both, has a single entry.
  const auto icons = build_extension_icons(
      {packer("a", {"zip", ".TGZ"}, 0xF410), packer("b", {"zip", "tar.zst"}, std::nullopt)});
  EXPECT_EQ(icons, (ExtensionIcons{
                       {"zip", 0xF410}, {"tgz", 0xF410}, {"tar.zst", 0xF410}, {"zst", 0xF410}}));
  EXPECT_EQ(build_extension_icons({packer("c", {"rar"}, 0xEDE9)}).at("rar"), 0xEDE9u);
}

TEST(PanelView, Tabs) {
  TempDir dir;
  Window w(dir.path.string());
  // The first value of a tab is its key. The messages below carry keys and not positions, so the
  // keys 7 and 9 are chosen to differ from the indices 0 and 1.
  w.input.sides[0].tabs = {{7, "one"}, {9, "two"}};
  w.input.sides[0].active_tab = 1;
  w.view.sync(w.input);
  auto* tabs = w.view.content()->panel(0)->tab_bar();
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->currentIndex(), 1);
  EXPECT_TRUE(w.sent.empty());  // syncing sends nothing
  tabs->setCurrentIndex(0);     // as a click on the first tab does
  auto* close = qobject_cast<QToolButton*>(tabs->tabButton(1, QTabBar::RightSide));
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  // A middle click anywhere on a tab closes it as its close button does, and the position comes
  // from tabRect so that it hits the first tab.
  QTest::mouseClick(tabs, Qt::MiddleButton, Qt::NoModifier, tabs->tabRect(0).center());
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(std::get<view_msg::TabActivated>(w.sent[0]).key, 7u);
  EXPECT_EQ(std::get<view_msg::TabClosed>(w.sent[1]).key, 9u);
  EXPECT_EQ(std::get<view_msg::TabClosed>(w.sent[2]).key, 7u);
}

TEST(PanelView, PressesMakeTheSideActive) {
  TempDir dir;
  dir.file("a", 1);
  Window w(dir.path.string());
  auto* right = w.view.content()->panel(1);
  EXPECT_EQ(w.input.active_side, 0);
  // The status line has no action of its own, so the press sends a Noop. What matters in that
  // message is its side, which is enough to make the right panel active.
  QTest::mouseClick(right->status(), Qt::LeftButton);
  ASSERT_EQ(w.sent.size(), 1u);
  const auto& m = std::get<view_msg::Panel>(w.sent[0]);
  EXPECT_EQ(m.side, 1);
  EXPECT_TRUE(std::holds_alternative<panel::msg::Noop>(m.message));
  w.settle();
  EXPECT_EQ(w.input.active_side, 1);
  // The active side is told apart by its thicker border, 2 px against 1 px.
  EXPECT_EQ(right->body()->styleSheet().contains("border: 2px"), true);
  EXPECT_EQ(w.view.content()->panel(0)->body()->styleSheet().contains("border: 1px"), true);
  // A row of the left list is a panel message too.
  QTest::mouseClick(w.left_list(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 19 + 5));
  // A row is 19 px high, so y = 24 lies 5 px into the second row, which has index 1; row 0 is
  // "..".
  ASSERT_FALSE(w.sent.empty());
  EXPECT_EQ(std::get<panel::msg::RowClicked>(std::get<view_msg::Panel>(w.sent.back()).message).row,
            1u);
}

TEST(PanelView, CompletionList) {
  TempDir dir;
  Window w(dir.path.string());
  auto* list = w.view.content()->panel(0)->completion_list();
  EXPECT_FALSE(list->isVisibleTo(&w.view));
  struct Case {
    std::size_t candidates;
    int height;
  };
  // A candidate takes 22 px, so three need 66. Twelve would need 264, but the height stops at
  // eight rows, 176.
  for (const Case c : {Case{12, 176}, Case{3, 66}}) {
    panel::Completion comp;
    for (std::size_t i = 0; i < c.candidates; ++i)
      comp.candidates.push_back("d" + std::to_string(i));
    comp.selected = 1;
    w.left().path_editor.completion = comp;
    w.view.sync(w.input);
    EXPECT_TRUE(list->isVisibleTo(&w.view));
    // The frame is part of the widget's height at the top and at the bottom, so it is taken off
    // twice.
    EXPECT_EQ(list->height() - 2 * list->frameWidth(), c.height);
  }
  auto buttons = list->widget()->findChildren<QPushButton*>();
  // The list still shows the last case of the loop. Three buttons also mean that the twelve of the
  // first case were replaced and not added to.
  ASSERT_EQ(buttons.size(), 3);
  // A candidate is shown with a slash behind its name, which the candidate itself does not
  // contain.
  EXPECT_EQ(buttons[2]->text().toStdString(), "d2/");
  EXPECT_FALSE(buttons[1]->isFlat());  // the selected candidate stands out
  EXPECT_TRUE(buttons[0]->isFlat());
  w.sent.clear();
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(
      std::get<panel::msg::CompletionPicked>(std::get<view_msg::Panel>(w.sent[0]).message).index,
      2u);
  w.left().path_editor.completion.reset();
  w.view.sync(w.input);
  EXPECT_FALSE(list->isVisibleTo(&w.view));
}

TEST(MainContentView, ShellLine) {
  TempDir dir;
  Window w(dir.path.string());
  auto* shell = w.view.content()->shell_line();
  EXPECT_EQ(shell->placeholderText().toStdString(), "shell command…");
  shell->setFocus();
  QTest::keyClicks(shell, "ls");
  QTest::keyClick(shell, Qt::Key_Return);
  ASSERT_EQ(w.sent.size(), 3u);  // two edits and the submission, no Enter for the key map
  EXPECT_EQ(std::get<view_msg::ShellLineChanged>(w.sent[1]).text, "ls");
  EXPECT_TRUE(std::holds_alternative<view_msg::ShellLineSubmitted>(w.sent[2]));
  // The submission does not empty the field by itself here; the text goes away once the input says
  // so and the view is synced.
  w.input.shell_line = "";
  w.view.sync(w.input);
  EXPECT_TRUE(shell->text().isEmpty());
  // Enter on the file list afterwards is a key for the key map again.
  w.sent.clear();
  w.left_list()->setFocus();
  QTest::keyClick(w.left_list(), Qt::Key_Return);
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(std::get<view_msg::Key>(w.sent[0]).key, cmd::ChordKey{cmd::NamedKey::Enter});
}

TEST(MainContentView, SplitRatio) {
  TempDir dir;
  Window w(dir.path.string());
  w.input.split_ratio = 0.3f;
  w.view.sync(w.input);
  QApplication::processEvents();
  auto* split = w.view.content()->splitter();
  const auto sizes = split->sizes();
  // The share is taken of both panes together, without the handle. The tolerance below allows for
  // whole pixels.
  const float left = static_cast<float>(sizes[0]) / static_cast<float>(sizes[0] + sizes[1]);
  EXPECT_NEAR(left, 0.3f, 0.02f);
  // Applying a ratio from the input must not be reported as a resize. Such a report would look
  // like a drag by the user and feed the rounded ratio back.
  EXPECT_TRUE(w.sent.empty() || std::none_of(w.sent.begin(), w.sent.end(), [](const auto& m) {
                return std::holds_alternative<view_msg::PaneResized>(m);
              }));
  // A ratio given before the window is first shown holds once it is.
  MainWindowView fresh([](ViewMessage) {});
  WindowInput in = w.input;
  in.split_ratio = 0.7f;
  // Synced before the window has its size, so the view has to keep the ratio and apply it when the
  // panes are laid out.
  fresh.sync(in);
  fresh.resize(1000, 600);
  fresh.show();
  QApplication::processEvents();
  const auto fs = fresh.content()->splitter()->sizes();
  EXPECT_NEAR(static_cast<float>(fs[0]) / static_cast<float>(fs[0] + fs[1]), 0.7f, 0.02f);
  // Moving the divider reports the new ratio.
  split->handle(1)->setFocus();
  QTest::mousePress(split->handle(1), Qt::LeftButton);
  QTest::mouseMove(split->handle(1), QPoint(200, 5));
  QTest::mouseRelease(split->handle(1), Qt::LeftButton, Qt::NoModifier, QPoint(200, 5));
  const bool resized = std::any_of(w.sent.begin(), w.sent.end(), [](const auto& m) {
    return std::holds_alternative<view_msg::PaneResized>(m);
  });
  EXPECT_TRUE(resized);
}

// The divider is grabbed up to 10 px on either side of its 2 px handle, over the panels' edges:
// a drag from 8 px beside it moves it and reports the new ratio; 11 px beside it the press is
// the panel's.
TEST(MainContentView, TheDividerIsGrabbedBesideItsHandle) {
  TempDir dir;
  Window w(dir.path.string());
  QApplication::processEvents();
  // The events go to the window and not to the handle, so that Qt or the view decides who receives
  // them. A press sent straight to the handle would reach it from any distance and prove nothing.
  QWindow* window = w.view.windowHandle();
  ASSERT_NE(window, nullptr);
  auto* handle = w.view.content()->splitter()->handle(1);
  // The drawn handle; its widget is a little wider.
  const QRect drawn = handle->contentsRect();
  ASSERT_EQ(drawn.width(), 2);
  struct Case {
    int beside;  // from the drawn handle's nearer edge, negative to its left
    int moved;   // how far the divider follows a drag of 60 px
  };
  for (const Case c : {Case{-8, 60}, Case{8, 60}, Case{-11, 0}, Case{11, 0}}) {
    SCOPED_TRACE(c.beside);
    w.sent.clear();
    // Read anew for each case, because the earlier drags have moved the divider.
    const int x0 = handle->x();
    // The distance counts from the nearer edge: -8 is 8 px left of the left edge, 8 is 8 px right
    // of the right one. Measured from a single edge, one side would be off by the handle's width.
    const int edge = c.beside < 0 ? drawn.left() : drawn.right();
    const QPoint at = handle->mapTo(&w.view, QPoint(edge + c.beside, drawn.center().y()));
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    // Two moves make several reports possible, so the search below runs from the end to find the
    // last one.
    QTest::mouseMove(window, at + QPoint(30, 0));
    QTest::mouseMove(window, at + QPoint(60, 0));
    QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(60, 0));
    EXPECT_EQ(handle->x(), x0 + c.moved);
    // The last report gives the ratio where the drag ended.
    const auto resized = std::find_if(w.sent.rbegin(), w.sent.rend(), [](const auto& m) {
      return std::holds_alternative<view_msg::PaneResized>(m);
    });
    ASSERT_EQ(resized != w.sent.rend(), c.moved != 0);
    // Without a report the iterator is at the end and must not be dereferenced.
    if (c.moved == 0) continue;
    const auto sizes = w.view.content()->splitter()->sizes();
    EXPECT_FLOAT_EQ(std::get<view_msg::PaneResized>(*resized).ratio,
                    static_cast<float>(sizes[0]) / static_cast<float>(sizes[0] + sizes[1]));
  }
}

TEST(MainContentView, DragLabel) {
  TempDir dir;
  dir.file("a", 1);
  dir.file("b", 1);
  dir.file("c", 1);
  Window w(dir.path.string());
  w.left().selection.marked = {"a", "b", "c"};
  // The label sits 16 px to the right of and below the pointer, so (100, 50) gives (116, 66).
  w.input.row_drag = RowDragInput{0, true, QPointF(100, 50)};
  w.view.sync(w.input);
  auto* label = w.view.content()->drag_label();
  EXPECT_TRUE(label->isVisibleTo(&w.view));
  EXPECT_EQ(label->text().toStdString(), "Dragging 3 files…");
  EXPECT_EQ(label->pos(), QPoint(116, 66));
  w.input.row_drag.reset();
  w.view.sync(w.input);
  EXPECT_FALSE(label->isVisibleTo(&w.view));
  // Nothing dragged gives no label at all, one path gives its file name without the folder, and
  // several give their number.
  EXPECT_EQ(drag_label_text({}), std::nullopt);
  EXPECT_EQ(drag_label_text({"/a/b/file.txt"}), "file.txt");
  EXPECT_EQ(drag_label_text({"/a", "/b", "/c"}), "Dragging 3 files…");
}

}  // namespace
}  // namespace plimbar::views
